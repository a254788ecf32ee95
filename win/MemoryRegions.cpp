#include "win/MemoryRegions.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

namespace {

constexpr DWORD kBaseProtection = 0xFF;

// One committed region as the kernel reported it, or a listed image's whole
// mapping as the kernel gave it to the module scan (`known`): that one was
// not asked again, so its protection is not known (0), and it is taken as
// readable, as the module scan has just read it.
struct Region {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  DWORD protection = 0;
  bool known = false;
  std::uint64_t End() const noexcept { return base + size; }
};

// The committed regions of one allocation, in address order: the unit that
// is classified, since what an allocation is (image, private, mapped) holds
// for all its pages.
struct Allocation {
  std::uint64_t base = 0;
  DWORD type = 0;
  std::vector<Region> regions;
};

struct Walk {
  HANDLE process;
  std::vector<std::uint64_t> listedBases;      // sorted
  std::vector<KnownImageExtent> knownExtents;  // sorted by base
  const DeviceMap& devices;
  std::uint64_t capBytes;
  std::uint64_t capUsed = 0;
  MemoryMap map;
  // The free gap after the listed image the walk last stepped over unasked,
  // as the module scan had it; empty when there is none to reuse.
  std::optional<Region> gapAfterKnown{};
};

const void* AsPointer(std::uint64_t address) noexcept {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));
}

std::uint64_t AsAddress(const void* pointer) noexcept { return reinterpret_cast<std::uintptr_t>(pointer); }

std::size_t PageSize() noexcept {
  static const std::size_t page = [] {
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    return system.dwPageSize ? std::size_t{system.dwPageSize} : std::size_t{4096};
  }();
  return page;
}

bool HasEnded(HANDLE process) noexcept {
  DWORD exitCode = 0;
  return ::GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE;
}

// Guard pages would raise their one-shot exception in the owner's next
// access if a read touched them, and no-access pages read as nothing.
bool IsReadableProtection(DWORD protection) noexcept {
  return (protection & PAGE_GUARD) == 0 && (protection & kBaseProtection) != 0 &&
         (protection & kBaseProtection) != PAGE_NOACCESS;
}

std::size_t Index(RegionKind kind) noexcept { return static_cast<std::size_t>(kind); }

void Count(RegionCounts& counts, RegionKind kind, const Region& region) noexcept {
  ++counts.regions[Index(kind)];
  counts.bytes[Index(kind)] += region.size;
}

// The runs of contiguous readable regions of `allocation`, as
// [first, last) index pairs into its regions.
std::vector<std::pair<std::size_t, std::size_t>> ReadableRuns(const Allocation& allocation) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  const auto& regions = allocation.regions;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (!regions[i].known && !IsReadableProtection(regions[i].protection)) continue;
    const bool joins = !runs.empty() && runs.back().second == i && regions[i - 1].End() == regions[i].base;
    if (joins) {
      runs.back().second = i + 1;
    } else {
      runs.emplace_back(i, i + 1);
    }
  }
  return runs;
}

// Keeps the extent unless it would take the process past its cap.
void Keep(Walk& walk, MemoryExtent extent) {
  if (extent.kind == RegionKind::HiddenImage || extent.kind == RegionKind::ExecutableMemory) {
    RegionCounts& counts = walk.map.counts;
    if (extent.size > walk.capBytes - walk.capUsed) {
      ++counts.extentsOverCap;
      counts.bytesOverCap += extent.size;
      counts.capHit = true;
      return;
    }
    walk.capUsed += extent.size;
  }
  walk.map.extents.push_back(std::move(extent));
}

MemoryExtent ExtentOf(const Allocation& allocation, std::size_t first, std::size_t last, RegionKind kind) {
  const auto& regions = allocation.regions;
  MemoryExtent extent;
  extent.kind = kind;
  extent.allocationBase = allocation.base;
  extent.base = regions[first].base;
  extent.size = regions[last - 1].End() - regions[first].base;
  extent.protection = regions[first].protection;
  for (std::size_t i = first; i < last; ++i) {
    if (IsExecutableProtection(regions[i].protection)) {
      extent.protection = regions[i].protection;
      break;
    }
  }
  return extent;
}

void SettleImage(Walk& walk, const Allocation& allocation) {
  const bool listed = std::binary_search(walk.listedBases.begin(), walk.listedBases.end(), allocation.base);
  const RegionKind kind = listed ? RegionKind::ListedImage : RegionKind::HiddenImage;
  for (const Region& region : allocation.regions) Count(walk.map.counts, kind, region);
  std::wstring mappedPath;
  if (!listed) {
    const auto identity =
        QueryKernelIdentity(walk.process, const_cast<void*>(AsPointer(allocation.base)), walk.devices);
    if (identity) mappedPath = identity->path;
  }
  for (const auto& [first, last] : ReadableRuns(allocation)) {
    MemoryExtent extent = ExtentOf(allocation, first, last, kind);
    extent.mappedPath = mappedPath;
    Keep(walk, std::move(extent));
  }
}

// Private and mapped memory: a readable run with an executable page is
// scanned whole; every other region is data.
void SettleMemory(Walk& walk, const Allocation& allocation) {
  const auto& regions = allocation.regions;
  std::vector<bool> scanned(regions.size(), false);
  for (const auto& [first, last] : ReadableRuns(allocation)) {
    const bool executable = std::any_of(regions.begin() + first, regions.begin() + last,
                                        [](const Region& region) { return IsExecutableProtection(region.protection); });
    if (!executable) continue;
    std::fill(scanned.begin() + first, scanned.begin() + last, true);
    Keep(walk, ExtentOf(allocation, first, last, RegionKind::ExecutableMemory));
  }
  for (std::size_t i = 0; i < regions.size(); ++i) {
    Count(walk.map.counts, scanned[i] ? RegionKind::ExecutableMemory : RegionKind::Other, regions[i]);
  }
}

void Settle(Walk& walk, Allocation& allocation) {
  if (allocation.regions.empty()) return;
  if (allocation.type == MEM_IMAGE) {
    SettleImage(walk, allocation);
  } else {
    SettleMemory(walk, allocation);
  }
  allocation.regions.clear();
}

bool Query(Walk& walk, std::uint64_t address, MEMORY_BASIC_INFORMATION& info) noexcept {
  ++walk.map.queries;
  return ::VirtualQueryEx(walk.process, AsPointer(address), &info, sizeof(info)) == sizeof(info);
}

// The size the image's header gives, in whole pages; 0 when the header
// cannot be read in one piece. The first kilobyte holds the headers of any
// image a common linker made; SizeOfImage lies 56 bytes into the optional
// header in the 32- and the 64-bit layout alike.
std::uint64_t HeaderImageSize(HANDLE process, std::uint64_t base) noexcept {
  std::uint8_t header[1024];
  SIZE_T got = 0;
  if (!::ReadProcessMemory(process, AsPointer(base), header, sizeof(header), &got) || got != sizeof(header)) return 0;
  std::int32_t headerOffset = 0;
  std::memcpy(&headerOffset, header + 0x3C, sizeof(headerOffset));
  const std::size_t sizeOfImageAt = static_cast<std::size_t>(headerOffset) + 4 + 20 + 56;
  if (headerOffset <= 0 || sizeOfImageAt + sizeof(std::uint32_t) > sizeof(header)) return 0;
  std::uint32_t sizeOfImage = 0;
  std::memcpy(&sizeOfImage, header + sizeOfImageAt, sizeof(sizeOfImage));
  return RoundUpToPage(sizeOfImage);
}

// The mapping the module scan had from the kernel for a listed image: null
// when it had none, or `base` is not listed.
const KnownImageExtent* KnownExtent(const Walk& walk, std::uint64_t base) noexcept {
  if (!std::binary_search(walk.listedBases.begin(), walk.listedBases.end(), base)) return nullptr;
  const auto known = std::lower_bound(walk.knownExtents.begin(), walk.knownExtents.end(), base,
                                      [](const KnownImageExtent& image, std::uint64_t at) { return image.base < at; });
  return known != walk.knownExtents.end() && known->base == base && known->size != 0 ? &*known : nullptr;
}

// Under Wine each query of another process's memory is a round trip through
// that process (0.3 to 1 ms measured), and an image has a region per
// section. The images the loader lists, most of every process, are stepped
// over in one stride. One whose extent the module scan had from the kernel
// is not asked about at all (see KnownImageAt); for the others, the size
// the image's header gives, which the process can rewrite, confirmed by one
// query at its last page.
// A header that says less than the mapping only shortens the stride (the
// walk goes on in the same allocation); one that says more fails the check,
// and the image is walked region by region, as hidden images always are. 0
// when `info` is not the first region of a listed image, or the stride
// would save nothing.
std::uint64_t ListedImageStride(Walk& walk, const MEMORY_BASIC_INFORMATION& info) noexcept {
  if (info.State != MEM_COMMIT || info.Type != MEM_IMAGE || info.BaseAddress != info.AllocationBase) return 0;
  const std::uint64_t base = AsAddress(info.AllocationBase);
  if (!std::binary_search(walk.listedBases.begin(), walk.listedBases.end(), base)) return 0;
  const std::uint64_t size = HeaderImageSize(walk.process, base);
  MEMORY_BASIC_INFORMATION last{};
  if (size <= info.RegionSize || !Query(walk, base + size - 1, last) || AsAddress(last.AllocationBase) != base) {
    return 0;
  }
  return size;
}

// The walk reaches a listed image at its base, where the region before it
// ends. When the module scan had its mapping from the kernel moments before
// (the kernel's check that an image starts there, and its extent), asking
// again would only repeat that answer: the image is stepped over without a
// query, which spares a round trip per listed image, most of a process's
// queries. Empty when the walk must ask.
std::optional<Region> KnownImageAt(Walk& walk, std::uint64_t address) noexcept {
  const KnownImageExtent* known = KnownExtent(walk, address);
  if (known == nullptr) return std::nullopt;
  const Region image{address, known->size, 0, true};
  walk.gapAfterKnown.reset();
  if (known->freeAfter != 0) walk.gapAfterKnown = Region{image.End(), known->freeAfter};
  return image;
}

// The free gap after the listed image just stepped over, when the module
// scan's measure of that image had it: the query at the image's end that
// the walk would make was made there already. Reused for free space only,
// where an earlier answer cannot hide code that was there when the module
// scan asked; code allocated into the gap since is a race the walk could
// lose to as well a moment after passing it. Committed memory is always
// asked about afresh, so nothing the walk classifies rests on an earlier
// answer. Empty when the walk must ask.
std::optional<Region> KnownGapAt(Walk& walk, std::uint64_t address) noexcept {
  std::optional<Region> gap;
  if (walk.gapAfterKnown && walk.gapAfterKnown->base == address) gap = walk.gapAfterKnown;
  walk.gapAfterKnown.reset();
  return gap;
}

// Adds a committed region to the allocation being gathered, once the one
// before it is settled.
void Extend(Walk& walk, Allocation& current, std::uint64_t allocationBase, DWORD type, const Region& region) {
  if (allocationBase != current.base) Settle(walk, current);
  current.base = allocationBase;
  current.type = type;
  current.regions.push_back(region);
}

// The region at `address` (a listed image's whole mapping counts as one),
// added to `current` when committed. Empty when the kernel answers no query.
std::optional<Region> Step(Walk& walk, Allocation& current, std::uint64_t address) {
  if (const std::optional<Region> known = KnownImageAt(walk, address)) {
    Extend(walk, current, address, MEM_IMAGE, *known);
    return known;
  }
  if (const std::optional<Region> gap = KnownGapAt(walk, address)) return gap;
  MEMORY_BASIC_INFORMATION info{};
  if (!Query(walk, address, info)) return std::nullopt;
  const std::uint64_t stride = ListedImageStride(walk, info);
  const Region region{AsAddress(info.BaseAddress), stride ? stride : info.RegionSize, info.Protect};
  if (info.State == MEM_COMMIT) Extend(walk, current, AsAddress(info.AllocationBase), info.Type, region);
  return region;
}

WalkEnd WhyQueryFailed(HANDLE process, std::uint32_t regionsSeen) noexcept {
  if (HasEnded(process)) return WalkEnd::ProcessEnded;
  // Past the last region of the address space the kernel answers no more.
  return regionsSeen == 0 ? WalkEnd::QueryFailed : WalkEnd::Completed;
}

}  // namespace

bool IsExecutableProtection(DWORD protection) noexcept {
  switch (protection & kBaseProtection) {
    case PAGE_EXECUTE:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
      return true;
    default:
      return false;
  }
}

MemoryMap WalkMemoryRegions(HANDLE process, std::span<const std::uint64_t> listedBases, const DeviceMap& devices,
                            std::uint64_t capBytes, std::span<const KnownImageExtent> knownExtents) {
  Walk walk{process,
            {listedBases.begin(), listedBases.end()},
            {knownExtents.begin(), knownExtents.end()},
            devices,
            capBytes,
            0,
            {}};
  std::sort(walk.listedBases.begin(), walk.listedBases.end());
  std::sort(walk.knownExtents.begin(), walk.knownExtents.end(),
            [](const KnownImageExtent& a, const KnownImageExtent& b) { return a.base < b.base; });
  Allocation current;
  std::uint64_t address = 0;
  std::uint32_t seen = 0;
  for (;; ++seen) {
    if (seen == kMaxWalkRegions) {
      walk.map.end = WalkEnd::TooManyRegions;
      break;
    }
    const std::optional<Region> step = Step(walk, current, address);
    if (!step) {
      walk.map.end = WhyQueryFailed(process, seen);
      break;
    }
    const Region& region = *step;
    // The last region of a 32-bit address space ends where the address wraps.
    if (region.size == 0 || region.End() > std::numeric_limits<std::uintptr_t>::max() || region.End() <= address) {
      break;
    }
    address = region.End();
  }
  Settle(walk, current);
  return std::move(walk.map);
}

namespace {

// The slow path, for an extent that changed after the walk: every page on
// its own, the readable ones gathered into pieces.
void ReadPageByPage(HANDLE process, const MemoryExtent& extent, ExtentRead& read) noexcept {
  const std::size_t page = PageSize();
  const std::size_t size = read.bytes.size();
  read.pieces.clear();
  read.unreadableBytes = 0;
  for (std::size_t offset = 0; offset < size; offset += page) {
    const std::size_t length = std::min(page, size - offset);
    SIZE_T got = 0;
    const bool ok =
        ::ReadProcessMemory(process, AsPointer(extent.base + offset), read.bytes.data() + offset, length, &got) &&
        got == length;
    if (!ok) {
      std::fill_n(read.bytes.data() + offset, length, std::uint8_t{0});
      read.unreadableBytes += length;
      continue;
    }
    if (!read.pieces.empty() && read.pieces.back().offset + read.pieces.back().size == offset) {
      read.pieces.back().size += length;
    } else {
      read.pieces.push_back({offset, length});
    }
  }
}

}  // namespace

ExtentReadResult ReadExtent(HANDLE process, const MemoryExtent& extent, ExtentRead& read) noexcept {
  read = {};
  if (extent.size > std::numeric_limits<std::size_t>::max() / 2) return ExtentReadResult::TooLarge;
  const auto size = static_cast<std::size_t>(extent.size);
  try {
    read.bytes.assign(size, 0);
    // Room for the worst case of the slow path, so it cannot fail halfway.
    read.pieces.reserve(size / PageSize() / 2 + 1);
  } catch (...) {
    read = {};
    return ExtentReadResult::NoMemory;
  }
  SIZE_T got = 0;
  if (::ReadProcessMemory(process, AsPointer(extent.base), read.bytes.data(), size, &got) && got == size) {
    read.pieces.push_back({0, size});
    return ExtentReadResult::Read;
  }
  if (HasEnded(process)) {
    read = {};
    return ExtentReadResult::ProcessGone;
  }
  ReadPageByPage(process, extent, read);
  if (read.pieces.empty()) {
    read = {};
    return HasEnded(process) ? ExtentReadResult::ProcessGone : ExtentReadResult::Unreadable;
  }
  return ExtentReadResult::Read;
}
