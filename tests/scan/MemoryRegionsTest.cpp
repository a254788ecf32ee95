// The walk through a process's memory on real victims that hide code from
// the loader: injected into private memory, mapped by hand, unlinked from
// the loader's lists; and one that only holds the signature bytes as data.
#include "Markers.h"
#include "TestSupport.h"

#include "module/ModuleState.h"
#include "win/MemoryRegions.h"
#include "scan/ModuleListing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::vector<std::uint8_t> MarkerBytes() {
  const std::string hex = ZQ_MARKER_A_HEX;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The addresses the victim put on its "ready <pid> <hex>..." line.
std::vector<std::uint64_t> Placed(const zqtest::Victim& victim) {
  std::istringstream line(victim.StartOutput());
  std::string word;
  line >> word >> word;
  std::vector<std::uint64_t> addresses;
  while (line >> word) addresses.push_back(std::stoull(word, nullptr, 16));
  return addresses;
}

// The bases the process-status library lists, as the scan pass has them.
std::vector<std::uint64_t> ListedBases(DWORD processId) {
  std::vector<std::uint64_t> bases;
  ModuleListing listing(perfMonitorModule);
  if (!listing.Open(processId)) return bases;
  while (listing.Next()) {
    if (const auto info = listing.ModuleInfo()) bases.push_back(reinterpret_cast<std::uintptr_t>(info->baseAddress));
  }
  return bases;
}

UniqueHandle OpenForWalk(DWORD processId) {
  return UniqueHandle(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
}

MemoryMap Walk(DWORD processId, std::uint64_t capBytes = kDefaultRegionCapBytes) {
  const UniqueHandle process = OpenForWalk(processId);
  EXPECT_TRUE(process);
  const std::vector<std::uint64_t> bases = ListedBases(processId);
  EXPECT_FALSE(bases.empty());
  return WalkMemoryRegions(process.get(), bases, DeviceMap::Current(), capBytes);
}

std::vector<const MemoryExtent*> ExtentsHolding(const MemoryMap& map, std::uint64_t address, std::size_t size) {
  std::vector<const MemoryExtent*> holding;
  for (const auto& extent : map.extents) {
    if (address < extent.base + extent.size && address + size > extent.base) holding.push_back(&extent);
  }
  return holding;
}

bool Contains(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size,
              const std::vector<std::uint8_t>& needle) {
  const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
  const auto last = first + static_cast<std::ptrdiff_t>(size);
  return std::search(first, last, needle.begin(), needle.end()) != last;
}

// True when a read of the extent finds the marker within one piece.
bool ExtentHoldsMarker(DWORD processId, const MemoryExtent& extent) {
  const UniqueHandle process = OpenForWalk(processId);
  ExtentRead read;
  if (ReadExtent(process.get(), extent, read) != ExtentReadResult::Read) return false;
  return std::any_of(read.pieces.begin(), read.pieces.end(), [&](const ExtentRead::Piece& piece) {
    return Contains(read.bytes, piece.offset, piece.size, MarkerBytes());
  });
}

std::uint64_t CappedBytes(const MemoryMap& map) {
  std::uint64_t bytes = 0;
  for (const auto& extent : map.extents) {
    if (extent.kind == RegionKind::HiddenImage || extent.kind == RegionKind::ExecutableMemory) bytes += extent.size;
  }
  return bytes;
}

// The two walks found the same extents, kind, base and size alike.
void ExpectSameExtents(const MemoryMap& actual, const MemoryMap& expected) {
  ASSERT_EQ(actual.extents.size(), expected.extents.size());
  for (std::size_t i = 0; i < expected.extents.size(); ++i) {
    EXPECT_EQ(actual.extents[i].kind, expected.extents[i].kind) << i;
    EXPECT_EQ(actual.extents[i].base, expected.extents[i].base) << i;
    EXPECT_EQ(actual.extents[i].size, expected.extents[i].size) << i;
  }
}

class MemoryRegions : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(perfMonitorModule.Load(nullptr)); }
  zqtest::TempFolder folder_;

  std::wstring PlaceMarkerDll(const std::wstring& name) {
    const std::wstring path = folder_ / name;
    EXPECT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_a.dll"), path));
    return path;
  }
};

}  // namespace

// Each way of hiding code: where the victim placed it, the walk finds one
// extent of the expected kind holding it, and the marker is read from it.
TEST_F(MemoryRegions, HiddenCodeIsFoundAndReadWhole) {
  const std::wstring unlinked = PlaceMarkerDll(L"unlinked.dll");
  const std::wstring byHand = PlaceMarkerDll(L"byhand.dll");
  struct Case {
    const char* name;
    std::vector<std::wstring> arguments;
    RegionKind kind;
    std::wstring mappedPath;  // expected of a hidden image
  };
  const Case cases[] = {
      {"injected", {L"--inject", Wide(ZQ_MARKER_A_HEX)}, RegionKind::ExecutableMemory, {}},
      {"mapped by hand", {L"--map-by-hand", byHand}, RegionKind::ExecutableMemory, {}},
      {"unlinked", {L"--unlink", unlinked}, RegionKind::HiddenImage, unlinked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zqtest::Victim victim(c.arguments);
    ASSERT_TRUE(victim.Started()) << victim.StartOutput();
    const std::vector<std::uint64_t> placed = Placed(victim);
    ASSERT_EQ(placed.size(), 1u);

    const MemoryMap map = Walk(victim.Pid());

    EXPECT_EQ(map.end, WalkEnd::Completed);
    const auto holding = ExtentsHolding(map, placed[0], 1);
    ASSERT_EQ(holding.size(), 1u);
    EXPECT_EQ(holding[0]->kind, c.kind);
    EXPECT_TRUE(ExtentHoldsMarker(victim.Pid(), *holding[0]));
    if (c.kind == RegionKind::HiddenImage) {
      EXPECT_EQ(holding[0]->allocationBase, placed[0]);
      EXPECT_EQ(zqtest::ReadBytes(holding[0]->mappedPath), zqtest::ReadBytes(c.mappedPath))
          << "mapped file " << std::string(holding[0]->mappedPath.begin(), holding[0]->mappedPath.end());
      const auto bases = ListedBases(victim.Pid());
      EXPECT_EQ(std::count(bases.begin(), bases.end(), placed[0]), 0) << "the loader no longer lists it";
    }
    EXPECT_GT(map.counts.regions[static_cast<std::size_t>(c.kind)], 0u);
  }
}

// A process that hides nothing: every image is one the loader lists, and
// each listed base starts an extent of a listed image.
TEST_F(MemoryRegions, ImagesTheLoaderListsAreNeverHidden) {
  zqtest::Victim victim({zqtest::BinPath(L"clean.dll")});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  const MemoryMap map = Walk(victim.Pid());

  EXPECT_EQ(map.counts.regions[static_cast<std::size_t>(RegionKind::HiddenImage)], 0u);
  for (const std::uint64_t base : ListedBases(victim.Pid())) {
    const auto holding = ExtentsHolding(map, base, 1);
    ASSERT_EQ(holding.size(), 1u) << std::hex << base;
    EXPECT_EQ(holding[0]->kind, RegionKind::ListedImage);
    EXPECT_EQ(holding[0]->allocationBase, base);
  }
}

// The listed images' extents as the kernel gave them (what the scan pass
// has from its module scan) spare the walk its checks, and change nothing
// of what it finds; an unlinked image stays hidden, since its base is not
// listed whatever extents are known.
TEST_F(MemoryRegions, KnownImageExtentsSpareQueriesAndChangeNothing) {
  const std::wstring unlinked = PlaceMarkerDll(L"unlinked.dll");
  zqtest::Victim victim({L"--unlink", unlinked});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  const UniqueHandle process = OpenForWalk(victim.Pid());
  const std::vector<std::uint64_t> bases = ListedBases(victim.Pid());
  const DeviceMap devices = DeviceMap::Current();
  std::vector<KnownImageExtent> known;
  for (const std::uint64_t base : bases) {
    const auto identity = QueryKernelIdentity(process.get(), reinterpret_cast<void*>(base), devices);
    if (identity) known.push_back({base, identity->extent});
  }
  ASSERT_FALSE(known.empty());

  const MemoryMap checked = WalkMemoryRegions(process.get(), bases, devices);
  const MemoryMap trusted = WalkMemoryRegions(process.get(), bases, devices, kDefaultRegionCapBytes, known);

  EXPECT_LT(trusted.queries, checked.queries);
  ExpectSameExtents(trusted, checked);
  EXPECT_EQ(trusted.counts.regions[static_cast<std::size_t>(RegionKind::HiddenImage)],
            checked.counts.regions[static_cast<std::size_t>(RegionKind::HiddenImage)]);
  EXPECT_GT(trusted.counts.regions[static_cast<std::size_t>(RegionKind::HiddenImage)], 0u);
}

// The free gap after each listed image, as the module scan's measure of the
// image had it, spares the walk its query there and changes nothing of what
// it finds. The gap is an answer of that moment: code put into it afterwards
// is not seen by a walk that reuses it, and a fresh measure (the next pass)
// sees it, since what comes after the image is then no longer the old gap.
TEST_F(MemoryRegions, FreeGapsAfterKnownImagesAreReusedAndNeverOutliveTheirPass) {
  zqtest::Victim victim({PlaceMarkerDll(L"listed.dll")});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  const UniqueHandle process = OpenForWalk(victim.Pid());
  const std::vector<std::uint64_t> bases = ListedBases(victim.Pid());
  const DeviceMap devices = DeviceMap::Current();
  const auto measure = [&] {
    std::vector<KnownImageExtent> known;
    for (const std::uint64_t base : bases) {
      const auto identity = QueryKernelIdentity(process.get(), reinterpret_cast<void*>(base), devices);
      if (identity) known.push_back({base, identity->extent, identity->freeAfter});
    }
    return known;
  };
  const std::vector<KnownImageExtent> known = measure();
  std::vector<KnownImageExtent> withoutGaps = known;
  for (auto& image : withoutGaps) image.freeAfter = 0;
  // A gap with room for an allocation of its own past the image's end.
  constexpr std::uint64_t kGranularity = 0x10000;
  const auto roomy = std::find_if(known.begin(), known.end(), [&](const KnownImageExtent& image) {
    const std::uint64_t end = image.base + image.size;
    return image.freeAfter >= (end + kGranularity - 1) / kGranularity * kGranularity - end + kGranularity;
  });
  ASSERT_NE(roomy, known.end()) << "no listed image is followed by a free gap";

  const MemoryMap fresh = WalkMemoryRegions(process.get(), bases, devices, kDefaultRegionCapBytes, withoutGaps);
  const MemoryMap reused = WalkMemoryRegions(process.get(), bases, devices, kDefaultRegionCapBytes, known);
  EXPECT_LT(reused.queries, fresh.queries);
  ExpectSameExtents(reused, fresh);
  EXPECT_EQ(reused.counts.regions, fresh.counts.regions);
  EXPECT_EQ(reused.counts.bytes, fresh.counts.bytes);

  // Code put into the gap after the images were measured.
  const std::uint64_t end = roomy->base + roomy->size;
  const std::uint64_t placed = (end + kGranularity - 1) / kGranularity * kGranularity;
  void* code = ::VirtualAllocEx(victim.Process(), reinterpret_cast<void*>(placed), 4096, MEM_RESERVE | MEM_COMMIT,
                                PAGE_EXECUTE_READWRITE);
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(code), placed);
  const std::vector<std::uint8_t> marker = MarkerBytes();
  ASSERT_TRUE(::WriteProcessMemory(victim.Process(), code, marker.data(), marker.size(), nullptr));

  const MemoryMap stale = WalkMemoryRegions(process.get(), bases, devices, kDefaultRegionCapBytes, known);
  EXPECT_TRUE(ExtentsHolding(stale, placed, marker.size()).empty());
  const MemoryMap next = WalkMemoryRegions(process.get(), bases, devices, kDefaultRegionCapBytes, measure());
  const auto holding = ExtentsHolding(next, placed, marker.size());
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(holding[0]->kind, RegionKind::ExecutableMemory);
  EXPECT_TRUE(ExtentHoldsMarker(victim.Pid(), *holding[0]));
}

// The marker lies across the boundary of an executable page and a writable
// one of one allocation (a third page is executable again): the pages are
// regions of their own, and still one extent holds the marker whole.
TEST_F(MemoryRegions, MarkerAcrossRegionsOfOneAllocationIsInOneExtent) {
  zqtest::Victim victim({L"--inject-straddling", Wide(ZQ_MARKER_A_HEX)});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  const std::uint64_t at = Placed(victim).at(0);
  const std::size_t size = MarkerBytes().size();
  MEMORY_BASIC_INFORMATION first{};
  ASSERT_EQ(::VirtualQueryEx(victim.Process(), reinterpret_cast<void*>(at), &first, sizeof(first)), sizeof(first));
  ASSERT_LT(reinterpret_cast<std::uintptr_t>(first.BaseAddress) + first.RegionSize, at + size)
      << "the marker must straddle two regions";

  const MemoryMap map = Walk(victim.Pid());

  const auto holding = ExtentsHolding(map, at, size);
  ASSERT_EQ(holding.size(), 1u);
  EXPECT_EQ(holding[0]->kind, RegionKind::ExecutableMemory);
  EXPECT_EQ(holding[0]->base, reinterpret_cast<std::uintptr_t>(first.AllocationBase));
  EXPECT_EQ(holding[0]->size, 3 * first.RegionSize);
  EXPECT_EQ(holding[0]->protection, static_cast<DWORD>(PAGE_EXECUTE_READ));
  EXPECT_TRUE(ExtentHoldsMarker(victim.Pid(), *holding[0]));
}

// Signature bytes held as data in a large heap block are never scanned,
// though they are there to be read.
TEST_F(MemoryRegions, SignatureBytesInHeapDataAreNotScannable) {
  zqtest::Victim victim({L"--heap", Wide(ZQ_MARKER_A_HEX), L"64"});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  const std::uint64_t block = Placed(victim).at(0);
  std::vector<std::uint8_t> head(MarkerBytes().size());
  SIZE_T got = 0;
  ASSERT_TRUE(::ReadProcessMemory(victim.Process(), reinterpret_cast<void*>(block), head.data(), head.size(), &got));
  ASSERT_EQ(head, MarkerBytes()) << "the victim holds the marker";

  const MemoryMap map = Walk(victim.Pid());

  EXPECT_TRUE(ExtentsHolding(map, block, std::size_t{64} << 20).empty());
  EXPECT_GE(map.counts.bytes[static_cast<std::size_t>(RegionKind::Other)], std::uint64_t{64} << 20);
  for (const auto& extent : map.extents) {
    if (extent.kind != RegionKind::ListedImage) {
      EXPECT_FALSE(ExtentHoldsMarker(victim.Pid(), extent));
    }
  }
}

// The cap bounds the hidden and executable bytes kept per process: whatever
// executable memory Wine's own process holds besides the victim's, a cap of
// exactly their sum keeps them all, one byte less leaves one out and says
// so, and none keeps none. Listed images count against no cap.
TEST_F(MemoryRegions, CapIsHonouredAndFlagged) {
  const std::wstring hex = Wide(ZQ_MARKER_A_HEX);
  zqtest::Victim victim({L"--inject", hex, L"--inject", hex, L"--inject", hex});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  const MemoryMap all = Walk(victim.Pid(), ~std::uint64_t{0});
  const std::uint64_t total = CappedBytes(all);
  ASSERT_FALSE(all.counts.capHit);
  ASSERT_GE(total, 3 * 4096u);

  struct Case {
    std::uint64_t cap;
    bool hit;
  };
  for (const Case c : {Case{total, false}, Case{total - 1, true}, Case{0, true}}) {
    SCOPED_TRACE(c.cap);
    const MemoryMap map = Walk(victim.Pid(), c.cap);
    EXPECT_EQ(map.counts.capHit, c.hit);
    EXPECT_LE(CappedBytes(map), c.cap);
    EXPECT_EQ(CappedBytes(map) + map.counts.bytesOverCap, total);
    EXPECT_EQ(map.counts.extentsOverCap > 0, c.hit);
    EXPECT_EQ(std::count_if(map.extents.begin(), map.extents.end(),
                            [](const MemoryExtent& e) { return e.kind == RegionKind::ListedImage; }),
              std::count_if(all.extents.begin(), all.extents.end(),
                            [](const MemoryExtent& e) { return e.kind == RegionKind::ListedImage; }));
  }
}

// Where the test makes a hole in the victim's memory: Wine keeps the low
// and the top ranges of a 64-bit address space mapped as its own reserve,
// where released memory still reads (as zeros).
void* HoleHint() {
  if constexpr (sizeof(void*) == 8)
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(std::uint64_t{0x500000000000}));
  return nullptr;
}

bool Readable(HANDLE process, const void* at, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  SIZE_T got = 0;
  return ::ReadProcessMemory(process, at, bytes.data(), size, &got) && got == size;
}

// Memory that changes after the walk. The read of an extent that now spans
// a hole (two pages the test commits in the victim, with released memory
// between them) gives the two pages as pieces of their own, with zeros
// between; a process that has ended is reported gone, by the read and by a
// walk.
TEST_F(MemoryRegions, ReadSplitsAroundMemoryThatIsGone) {
  zqtest::Victim victim({});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  const HANDLE owner = victim.Process();
  constexpr std::size_t kGranule = 65536;
  const std::size_t page = 4096;
  void* reserved = ::VirtualAllocEx(owner, HoleHint(), 3 * kGranule, MEM_RESERVE, PAGE_NOACCESS);
  if (reserved == nullptr) reserved = ::VirtualAllocEx(owner, nullptr, 3 * kGranule, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);
  ASSERT_TRUE(::VirtualFreeEx(owner, reserved, 0, MEM_RELEASE));
  auto* const first = static_cast<std::uint8_t*>(reserved) + kGranule;
  std::uint8_t* const second = first + kGranule;
  for (std::uint8_t* at : {first, second}) {
    ASSERT_EQ(::VirtualAllocEx(owner, at, page, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE), at);
    const std::vector<std::uint8_t> fill(page, at == first ? 0xAA : 0xBB);
    ASSERT_TRUE(::WriteProcessMemory(owner, at, fill.data(), fill.size(), nullptr));
  }
  if (Readable(owner, first + page, page)) GTEST_SKIP() << "released memory still reads here: no hole to test";
  MemoryExtent extent;
  extent.kind = RegionKind::ExecutableMemory;
  extent.base = reinterpret_cast<std::uintptr_t>(first);
  extent.size = kGranule + page;

  const UniqueHandle process = OpenForWalk(victim.Pid());
  ExtentRead read;
  ASSERT_EQ(ReadExtent(process.get(), extent, read), ExtentReadResult::Read);
  ASSERT_EQ(read.pieces.size(), 2u);
  EXPECT_EQ(read.pieces[0].offset, 0u);
  EXPECT_EQ(read.pieces[0].size, page);
  EXPECT_EQ(read.pieces[1].offset, kGranule);
  EXPECT_EQ(read.pieces[1].size, page);
  EXPECT_EQ(read.unreadableBytes, kGranule - page);
  EXPECT_EQ(read.bytes[page - 1], 0xAA);
  EXPECT_EQ(read.bytes[kGranule], 0xBB);
  EXPECT_TRUE(std::all_of(read.bytes.begin() + page, read.bytes.begin() + kGranule, [](auto b) { return b == 0; }));

  extent.base = reinterpret_cast<std::uintptr_t>(first + page);
  extent.size = kGranule - page;
  EXPECT_EQ(ReadExtent(process.get(), extent, read), ExtentReadResult::Unreadable);
  EXPECT_TRUE(read.bytes.empty());

  ASSERT_TRUE(::TerminateProcess(owner, 1));
  ASSERT_TRUE(victim.Exited(5000));
  extent.base = reinterpret_cast<std::uintptr_t>(first);
  EXPECT_EQ(ReadExtent(process.get(), extent, read), ExtentReadResult::ProcessGone);
  EXPECT_TRUE(read.bytes.empty());
  EXPECT_EQ(WalkMemoryRegions(process.get(), {}, DeviceMap::Current()).end, WalkEnd::ProcessEnded);
}
