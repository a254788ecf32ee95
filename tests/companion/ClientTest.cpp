// The plug-in's companion client in a 64-bit Wine prefix (run through
// wine-run64): against the real ZqCompanion64.exe reading a real 64-bit
// victim, against companions that stall, lie or die, and the WoW64 helpers
// (64-bit process test, the native view of the system folder).
#include "TestSupport.h"
#include "Markers.h"
#include "ScanHarness.h"

#include "companion/CompanionClient.h"
#include "companion/PipeChannel.h"
#include "scan/HiddenCodeScan.h"
#include "scan/ModuleSources.h"
#include "scan/RegionSources.h"
#include "common/Wow64Paths.h"
#include "companion/Wow64.h"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <cwctype>
#include <string>
#include <vector>

using zqcompanion::RemoteModule;

namespace {

// The companions are in bin/x64 in both builds; the 64-bit victim and marker
// DLLs are there in the 32-bit build, and the 64-bit build's own otherwise.
std::wstring X64Path(const std::wstring& fileName) { return zqtest::BinPath(L"x64\\" + fileName); }
std::wstring X64FixturePath(const std::wstring& fileName) {
#ifdef _WIN64
  return zqtest::BinPath(fileName);
#else
  return X64Path(fileName);
#endif
}

// A 64-bit victim loading its own copy of the 64-bit marker_a.dll: a scan
// running beside this test may find the copy and delete it, never the build's.
class MarkerVictim64 {
 public:
  MarkerVictim64() : copied_(zqtest::CopyTo(X64FixturePath(L"marker_a.dll"), folder_ / L"marker_a.dll")) {
    if (copied_)
      victim_ = std::make_unique<zqtest::Victim>(std::vector<std::wstring>{folder_ / L"marker_a.dll"},
                                                 X64FixturePath(L"victim.exe"));
  }
  zqtest::Victim& operator*() { return *victim_; }
  zqtest::Victim* operator->() { return victim_.get(); }
  bool Started() const { return victim_ && victim_->Started(); }

 private:
  zqtest::TempFolder folder_;
  bool copied_;
  std::unique_ptr<zqtest::Victim> victim_;
};

std::vector<std::uint8_t> HexBytes(const char* hex) {
  std::vector<std::uint8_t> bytes;
  for (; hex[0] && hex[1]; hex += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex, 2), nullptr, 16)));
  return bytes;
}

bool Contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::wstring Lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// The module whose kernel file ends in `fileName`.
const RemoteModule* FindModule(const std::vector<RemoteModule>& modules, const std::wstring& fileName) {
  for (const auto& module : modules) {
    const std::wstring path = Lower(module.file);
    if (path.size() >= fileName.size() && path.compare(path.size() - fileName.size(), fileName.size(), fileName) == 0) {
      return &module;
    }
  }
  return nullptr;
}

// Reads `module` whole into `image`, sized to its extent as the pass does.
CompanionReply ReadWhole(CompanionClient& client, DWORD processId, const RemoteModule& module,
                         std::vector<std::uint8_t>& image) {
  image.assign(static_cast<std::size_t>(module.extent), 0);
  const CompanionReply reply = client.ReadImage(processId, module, image);
  if (reply != CompanionReply::Ok) image.clear();
  return reply;
}

// A duplicate of the companion's process handle, to watch it after the
// client has let go of its own.
UniqueHandle CompanionHandle(const CompanionClient& client) {
  HANDLE copy = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), client.Process(), ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
  return UniqueHandle(copy);
}

bool Ended(const UniqueHandle& process, DWORD milliseconds) {
  return process && ::WaitForSingleObject(process.get(), milliseconds) == WAIT_OBJECT_0;
}

class CompanionClientTest : public testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN64
    if (!IsRunningUnderWow64()) GTEST_SKIP() << "needs a 64-bit Windows (WINEARCH=win64 prefix)";
#endif
  }
};

}  // namespace

TEST_F(CompanionClientTest, ListsAndReadsTheModulesOfA64BitVictim) {
  MarkerVictim64 marked;
  ASSERT_TRUE(marked.Started());
  zqtest::Victim& victim = *marked;
  UniqueHandle query(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, victim.Pid()));
  EXPECT_TRUE(IsNative64BitProcess(query.get()));
  EXPECT_EQ(IsNative64BitProcess(::GetCurrentProcess()), sizeof(void*) == 8);

  CompanionClient client;
  ASSERT_EQ(client.Start(X64Path(L"ZqCompanion64.exe")), CompanionStart::Started);
  std::vector<RemoteModule> modules;
  ASSERT_EQ(client.ListModules(victim.Pid(), modules), CompanionReply::Ok);
  const RemoteModule* exe = FindModule(modules, L"\\victim.exe");
  const RemoteModule* marker = FindModule(modules, L"\\marker_a.dll");
  ASSERT_NE(exe, nullptr);
  ASSERT_NE(marker, nullptr);
  EXPECT_GE(exe->base, 0x100000000ull) << "a 64-bit program's image lies above 4 GiB";
  // Kernel and loader agree on an honest module.
  EXPECT_EQ(Lower(marker->loaderPath), Lower(marker->file));
  EXPECT_EQ(marker->extent, (marker->loaderSize + 0xFFFull) & ~0xFFFull);

  std::vector<std::uint8_t> image;
  ASSERT_EQ(ReadWhole(client, victim.Pid(), *marker, image), CompanionReply::Ok);
  ASSERT_EQ(image.size(), marker->extent);
  EXPECT_EQ(image[0], 'M');
  EXPECT_EQ(image[1], 'Z');
  EXPECT_TRUE(Contains(image, HexBytes(ZQ_MARKER_A_HEX)));
  EXPECT_EQ(client.Stats().imagesRead, 1u);
  EXPECT_GE(client.Stats().bytesMoved, image.size());

  // The companion reads only what it listed, and stays usable after a refusal.
  RemoteModule unlisted = *marker;
  unlisted.base += 0x1000;
  EXPECT_EQ(ReadWhole(client, victim.Pid(), unlisted, image), CompanionReply::Unreadable);
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(ReadWhole(client, victim.Pid() + 4, *marker, image), CompanionReply::Unreadable);
  ASSERT_EQ(ReadWhole(client, victim.Pid(), *exe, image), CompanionReply::Ok);

  // A process that has ended is no longer read.
  victim.Release();
  ASSERT_TRUE(victim.Exited());
  const CompanionReply afterEnd = ReadWhole(client, victim.Pid(), *marker, image);
  EXPECT_TRUE(afterEnd == CompanionReply::ProcessGone || afterEnd == CompanionReply::Unreadable);
  const CompanionReply listAfterEnd = client.ListModules(victim.Pid(), modules);
  EXPECT_TRUE(listAfterEnd == CompanionReply::NotOpened || listAfterEnd == CompanionReply::ProcessGone);
  EXPECT_TRUE(modules.empty());
  EXPECT_TRUE(client.Running());

  const UniqueHandle companion = CompanionHandle(client);
  client.Stop();
  EXPECT_TRUE(Ended(companion, 5000)) << "the companion quits when asked";
  EXPECT_EQ(client.ListModules(victim.Pid(), modules), CompanionReply::Broken);
}

namespace {

// The address the victim put on its "ready <pid> <hex>" line.
std::uint64_t Placed(const zqtest::Victim& victim) {
  std::istringstream line(victim.StartOutput());
  std::string word;
  line >> word >> word >> word;
  return std::stoull(word, nullptr, 16);
}

const zqcompanion::RemoteExtent* ExtentHolding(const zqcompanion::RegionListing& listing, std::uint64_t address) {
  for (const auto& extent : listing.extents) {
    if (address >= extent.base && address < extent.base + extent.size) return &extent;
  }
  return nullptr;
}

CompanionReply ReadWhole(CompanionClient& client, DWORD processId, const zqcompanion::RemoteExtent& extent,
                         std::vector<std::uint8_t>& bytes, std::vector<zqcompanion::Piece>& pieces) {
  bytes.assign(static_cast<std::size_t>(extent.size), 0);
  return client.ReadRegion(processId, extent, bytes, pieces);
}

}  // namespace

// Code copied into fresh executable memory of a 64-bit process: the
// companion's walk lists it as executable memory of no image, reads it, and
// reads nothing it did not list; through the pass's region source the
// hidden-code scan finds it where the victim put it.
TEST_F(CompanionClientTest, ListsAndReadsInjectedCodeOfA64BitVictim) {
  const std::string hex = ZQ_MARKER_A_HEX;
  zqtest::Victim victim({L"--inject", std::wstring(hex.begin(), hex.end())}, X64FixturePath(L"victim.exe"));
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  const std::uint64_t placed = Placed(victim);

  CompanionClient client;
  ASSERT_EQ(client.Start(X64Path(L"ZqCompanion64.exe")), CompanionStart::Started);
  ASSERT_TRUE(client.ListsRegions());
  zqcompanion::RegionListing listing;
  ASSERT_EQ(client.ListRegions(victim.Pid(), listing), CompanionReply::Ok);
  EXPECT_EQ(listing.end, zqcompanion::WalkEnd::Completed);
  EXPECT_GT(listing.regions[static_cast<std::size_t>(RegionKind::ListedImage)], 0u);
  EXPECT_GT(listing.bytes[static_cast<std::size_t>(RegionKind::Other)], 0u) << "data is counted";
  EXPECT_FALSE(listing.capHit);
  const zqcompanion::RemoteExtent* injected = ExtentHolding(listing, placed);
  ASSERT_NE(injected, nullptr);
  EXPECT_EQ(injected->kind, zqcompanion::ExtentKind::ExecutableMemory);
  EXPECT_TRUE(injected->file.empty());
  EXPECT_EQ(injected->protection, static_cast<std::uint32_t>(PAGE_EXECUTE_READWRITE));

  std::vector<std::uint8_t> bytes;
  std::vector<zqcompanion::Piece> pieces;
  ASSERT_EQ(ReadWhole(client, victim.Pid(), *injected, bytes, pieces), CompanionReply::Ok);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].size, injected->size);
  EXPECT_TRUE(Contains(bytes, HexBytes(ZQ_MARKER_A_HEX)));
  EXPECT_EQ(client.Stats().extentsRead, 1u);

  // Nothing but a listed extent of the process listed last is read, and the
  // companion stays usable after each refusal.
  zqcompanion::RemoteExtent shifted = *injected;
  shifted.base += 0x1000;
  zqcompanion::RemoteExtent shorter = *injected;
  shorter.size -= 0x1000;
  for (const auto* refused : {&shifted, &shorter}) {
    EXPECT_EQ(ReadWhole(client, victim.Pid(), *refused, bytes, pieces), CompanionReply::Unreadable);
    EXPECT_TRUE(pieces.empty());
  }
  EXPECT_EQ(ReadWhole(client, victim.Pid() + 4, *injected, bytes, pieces), CompanionReply::Unreadable);
  EXPECT_TRUE(client.Running());

  const std::vector<std::pair<std::string, std::string>> signatures = {{"Injected.MarkerA", ZQ_MARKER_A_HEX}};
  scantest::ScanSetup scan(signatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring system = L"C:\\windows\\system32", windows = L"C:\\windows";
  CompanionRegions regions(client, victim.Pid(), {system, windows});
  ASSERT_EQ(ScanHiddenCode({scan.settings, scan.context, dataScanModule.DataScanMemoryW, victim.Pid(), regions}),
            HiddenCodeEnd::Completed);
  ASSERT_EQ(scan.context.memoryFindings.size(), 1u);
  const MemoryFinding& finding = scan.context.memoryFindings[0];
  EXPECT_EQ(finding.kind, MemoryFindingKind::InjectedCode);
  EXPECT_TRUE(placed >= finding.base && placed < finding.base + finding.size);
  EXPECT_EQ(finding.virusName, L"Injected.MarkerA");
  EXPECT_EQ(finding.record, nullptr);
  const RegionCoverage& coverage = scan.context.coverage.memoryRegions;
  EXPECT_EQ(coverage.processesWalked, 1u);
  EXPECT_GE(coverage.extentsScanned, 1u);
  EXPECT_EQ(coverage.processesNotWalked[static_cast<std::size_t>(RegionWalkSkip::ThroughCompanion)], 0u);
  EXPECT_FALSE(victim.Exited(0)) << "listing and reading change nothing";
  victim.Release();
}

// A companion of protocol version 2 is spoken to in its version: modules
// are listed and read as before, regions are never asked of it, and the
// pass's region source counts the process as not walked.
TEST_F(CompanionClientTest, AVersion2CompanionListsModulesButNoRegions) {
  MarkerVictim64 marked;
  ASSERT_TRUE(marked.Started());
  zqtest::Victim& victim = *marked;
  ::SetEnvironmentVariableA("ZQ_FAKE_COMPANION", "version2");
  CompanionClient client;
  const CompanionStart start = client.Start(X64Path(L"fake_companion.exe"));
  ::SetEnvironmentVariableA("ZQ_FAKE_COMPANION", nullptr);
  ASSERT_EQ(start, CompanionStart::Started);
  EXPECT_FALSE(client.ListsRegions());

  zqcompanion::RegionListing listing;
  EXPECT_EQ(client.ListRegions(victim.Pid(), listing), CompanionReply::NotSupported);
  std::vector<RemoteModule> modules;
  ASSERT_EQ(client.ListModules(victim.Pid(), modules), CompanionReply::Ok);
  const RemoteModule* marker = FindModule(modules, L"\\marker_a.dll");
  ASSERT_NE(marker, nullptr);
  std::vector<std::uint8_t> image;
  ASSERT_EQ(ReadWhole(client, victim.Pid(), *marker, image), CompanionReply::Ok);
  EXPECT_TRUE(Contains(image, HexBytes(ZQ_MARKER_A_HEX)));

  const std::wstring system = L"C:\\windows\\system32", windows = L"C:\\windows";
  CompanionRegions regions(client, victim.Pid(), {system, windows});
  MemoryMap map;
  RegionWalkSkip skip = RegionWalkSkip::NoMemory;
  EXPECT_FALSE(regions.List(map, skip));
  EXPECT_EQ(skip, RegionWalkSkip::ThroughCompanion);
  EXPECT_TRUE(client.Running()) << "the older companion was asked nothing it does not know";
  victim.Release();
}

// A folder chain deeper than MAX_PATH below the prefix's temp folder, made
// and removed here level by level through "\\?\" paths. Never handed to
// SHFileOperationW (TempFolder): Wine's, given a tree deeper than MAX_PATH,
// was seen to delete the entries of the current directory instead. A chain
// that cannot be removed (a file still in use) is left behind.
class LongPathTree {
 public:
  LongPathTree() {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"zq-long-" + std::to_wstring(::GetCurrentProcessId());
    while (folder.size() < MAX_PATH + 20) {
      if (!::CreateDirectoryW(Long(folder).c_str(), nullptr)) return;
      folders_.push_back(folder);
      folder += L"\\" + std::wstring(40, L'd');
    }
  }
  ~LongPathTree() {
    for (const auto& file : files_) ::DeleteFileW(Long(file).c_str());
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder)
      ::RemoveDirectoryW(Long(*folder).c_str());
  }
  LongPathTree(const LongPathTree&) = delete;
  LongPathTree& operator=(const LongPathTree&) = delete;

  static std::wstring Long(const std::wstring& path) { return L"\\\\?\\" + path; }
  // Copies `from` into the deepest folder; the copy's path, or empty.
  std::wstring Place(const std::wstring& from, const std::wstring& name) {
    if (folders_.empty() || folders_.back().size() < MAX_PATH) return {};
    const std::wstring path = folders_.back() + L"\\" + name;
    if (!::CopyFileW(from.c_str(), Long(path).c_str(), FALSE)) return {};
    files_.push_back(path);
    return path;
  }

 private:
  std::vector<std::wstring> folders_;
  std::vector<std::wstring> files_;
};

// A path longer than the tool-help snapshot's fixed field is listed whole.
TEST_F(CompanionClientTest, ListsAModulePathLongerThanMaxPathWhole) {
  LongPathTree tree;
  const std::wstring dll = tree.Place(X64FixturePath(L"marker_a.dll"), L"long_marker_a.dll");
  ASSERT_FALSE(dll.empty());
  zqtest::Victim victim({LongPathTree::Long(dll)}, X64FixturePath(L"victim.exe"));
  if (!victim.Started()) GTEST_SKIP() << "this Windows does not load from a long path: " << victim.StartOutput();

  CompanionClient client;
  ASSERT_EQ(client.Start(X64Path(L"ZqCompanion64.exe")), CompanionStart::Started);
  std::vector<RemoteModule> modules;
  ASSERT_EQ(client.ListModules(victim.Pid(), modules), CompanionReply::Ok);
  const RemoteModule* listed = FindModule(modules, L"\\long_marker_a.dll");
  ASSERT_NE(listed, nullptr);
  EXPECT_GT(listed->file.size(), static_cast<size_t>(MAX_PATH));
  const std::wstring tail = dll.substr(3);  // whatever prefix the listing writes before the drive's folders
  EXPECT_EQ(Lower(listed->file).find(Lower(tail)), listed->file.size() - tail.size());
  EXPECT_EQ(Lower(listed->loaderPath).find(Lower(tail)), listed->loaderPath.size() - tail.size());
  victim.Release();
}

// A process that rewrites its loader entry cannot change what the companion
// reports as the module's file: the kernel's, with the loader's beside it.
TEST_F(CompanionClientTest, ReportsTheKernelsFileBesideAForgedLoaderName) {
  zqtest::TempFolder folder;
  ASSERT_TRUE(zqtest::CopyTo(X64FixturePath(L"marker_a.dll"), folder / L"infected.dll"));
  const std::wstring innocent = folder / L"innocent.dll";
  ASSERT_TRUE(zqtest::WriteText(innocent, "an innocent file"));
  zqtest::Victim victim({L"--forge-name", innocent, folder / L"infected.dll"}, X64FixturePath(L"victim.exe"));
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  CompanionClient client;
  ASSERT_EQ(client.Start(X64Path(L"ZqCompanion64.exe")), CompanionStart::Started);
  std::vector<RemoteModule> modules;
  ASSERT_EQ(client.ListModules(victim.Pid(), modules), CompanionReply::Ok);
  const RemoteModule* module = FindModule(modules, L"\\infected.dll");
  ASSERT_NE(module, nullptr) << "listed under the file the kernel mapped";
  EXPECT_NE(Lower(module->loaderPath).find(L"innocent.dll"), std::wstring::npos) << "the forgery is reported too";
  EXPECT_EQ(FindModule(modules, L"\\innocent.dll"), nullptr);

  // The pass's source over that listing: the kernel's file is the identity,
  // the loader's entry only beside it, and the read is over the extent.
  const std::wstring system = L"C:\\windows\\system32", windows = L"C:\\windows";
  const RemoteModule expected = *module;
  CompanionModules source(client, victim.Pid(), victim.Process(), modules, {system, windows});
  bool found = false;
  while (source.Next()) {
    const auto identity = source.Identity();
    if (!identity || Lower(identity->path) != Lower(expected.file)) continue;
    found = true;
    EXPECT_EQ(identity->extent, expected.extent);
    EXPECT_NE(Lower(source.Loader().path).find(L"innocent.dll"), std::wstring::npos);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(identity->extent));
    ASSERT_EQ(source.Read(*identity, image).outcome, ImageRead::Complete);
    EXPECT_TRUE(Contains(image, HexBytes(ZQ_MARKER_A_HEX)));
  }
  EXPECT_TRUE(found);
  victim.Release();
}

// A 32-bit program: the build's own victim in the 32-bit build, the 32-bit
// sub-build's in the 64-bit one.
std::wstring X86VictimPath() {
#ifdef _WIN64
  return zqtest::BinPath(L"x86\\victim.exe");
#else
  return zqtest::BinPath(L"victim.exe");
#endif
}

// The companion reads an image whole before it answers: a large one is
// given time in proportion, under the default timeouts.
TEST_F(CompanionClientTest, ReadsA500MiBModule) {
  zqtest::Victim victim({X64Path(L"big_image.dll")}, X64FixturePath(L"victim.exe"));
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  CompanionClient client;
  ASSERT_EQ(client.Start(X64Path(L"ZqCompanion64.exe")), CompanionStart::Started);
  std::vector<RemoteModule> modules;
  ASSERT_EQ(client.ListModules(victim.Pid(), modules), CompanionReply::Ok);
  const RemoteModule* big = FindModule(modules, L"\\big_image.dll");
  ASSERT_NE(big, nullptr);
  ASSERT_GE(big->extent, 500u << 20);
  std::vector<std::uint8_t> image;
  const ULONGLONG began = ::GetTickCount64();
  ASSERT_EQ(ReadWhole(client, victim.Pid(), *big, image), CompanionReply::Ok);
  std::printf("500 MiB image read through the companion in %llu ms\n", ::GetTickCount64() - began);
  EXPECT_EQ(image.size(), big->extent);
  EXPECT_EQ(image[0], 'M');
  victim.Release();
}

TEST_F(CompanionClientTest, RefusesAMissingOrNon64BitCompanion) {
  zqtest::TempFolder folder;
  const std::wstring text = folder / L"text.exe";
  ASSERT_TRUE(zqtest::WriteText(text, "MZ not really a program"));
  CompanionClient client;
  EXPECT_EQ(client.Start(folder / L"absent.exe"), CompanionStart::Missing);
  EXPECT_EQ(client.Start(X86VictimPath()), CompanionStart::NotX64Image);
  EXPECT_EQ(client.Start(text), CompanionStart::NotX64Image);
  EXPECT_EQ(client.Start(X64FixturePath(L"marker_a.dll")), CompanionStart::StartFailed);  // 64-bit, but no program
  EXPECT_FALSE(client.Running());
}

namespace {

struct MisbehaviourCase {
  const char* mode;
  CompanionStart start;
  bool failsInList;  // else in the image read
};

class MisbehavingCompanionTest : public CompanionClientTest, public testing::WithParamInterface<MisbehaviourCase> {};

const MisbehaviourCase kMisbehaviours[] = {
    {"silent", CompanionStart::NoAnswer, false},        {"bits32", CompanionStart::NoAnswer, false},
    {"garbage", CompanionStart::Started, true},         {"oversize", CompanionStart::Started, true},
    {"short-list", CompanionStart::Started, true},      {"stall-transfer", CompanionStart::Started, false},
    {"crash-transfer", CompanionStart::Started, false}, {"wrong-size", CompanionStart::Started, false},
    {"impostor", CompanionStart::NoAnswer, false},
};

}  // namespace

// Whatever the companion does wrong, the client ends the conversation within
// its bounds, terminates the companion, and refuses every later request.
TEST_P(MisbehavingCompanionTest, IsCutOffWithinTheTimeouts) {
  const MisbehaviourCase& behaviour = GetParam();
  ::SetEnvironmentVariableA("ZQ_FAKE_COMPANION", behaviour.mode);
  MarkerVictim64 marked;
  ASSERT_TRUE(marked.Started());
  zqtest::Victim& victim = *marked;

  CompanionTimeouts timeouts;
  timeouts.startMs = 3000;
  timeouts.answerMs = 1000;
  CompanionClient client;
  const ULONGLONG began = ::GetTickCount64();
  const CompanionStart start = client.Start(X64Path(L"fake_companion.exe"), timeouts);
  ::SetEnvironmentVariableA("ZQ_FAKE_COMPANION", nullptr);
  ASSERT_EQ(start, behaviour.start);

  std::vector<RemoteModule> modules;
  std::vector<std::uint8_t> image;
  if (start == CompanionStart::Started) {
    const UniqueHandle companion = CompanionHandle(client);
    const CompanionReply list = client.ListModules(victim.Pid(), modules);
    if (behaviour.failsInList) {
      EXPECT_EQ(list, CompanionReply::Broken);
      EXPECT_TRUE(modules.empty());
    } else {
      ASSERT_EQ(list, CompanionReply::Ok);
      const RemoteModule* marker = FindModule(modules, L"\\marker_a.dll");
      ASSERT_NE(marker, nullptr);
      EXPECT_EQ(ReadWhole(client, victim.Pid(), *marker, image), CompanionReply::Broken);
      EXPECT_TRUE(image.empty());
    }
    EXPECT_TRUE(Ended(companion, 0)) << "a companion that broke the protocol is terminated at once";
  }
  EXPECT_FALSE(client.Running());
  EXPECT_EQ(client.ListModules(victim.Pid(), modules), CompanionReply::Broken);
  // Start, one answer and one transfer at most, with room for a slow machine.
  EXPECT_LT(::GetTickCount64() - began, 3000u + 2 * 1000u + 4000u);
  EXPECT_FALSE(victim.Exited()) << "the victim is not touched";
}

INSTANTIATE_TEST_SUITE_P(Modes, MisbehavingCompanionTest, testing::ValuesIn(kMisbehaviours), [](const auto& info) {
  std::string name = info.param.mode;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

TEST_F(CompanionClientTest, CompanionEndsWhenThePlugInsProcessDies) {
  const auto result = zqtest::RunProgram(zqtest::BinPath(L"companion_vanishing_host.exe"),
                                         L"\"" + X64Path(L"ZqCompanion64.exe") + L"\"");
  ASSERT_TRUE(result.started);
  ASSERT_EQ(result.exitCode, 9u) << result.output;
  const DWORD companionId = std::stoul(result.output);
  UniqueHandle companion(::OpenProcess(SYNCHRONIZE, FALSE, companionId));
  // Already gone (OpenProcess fails) or ending now.
  EXPECT_TRUE(!companion || Ended(companion, 10000));
}

TEST(CompanionProgramTest, AnswersVersionAndHelpOnStandardOutput) {
  const auto version = zqtest::RunProgram(X64Path(L"ZqCompanion64.exe"), L"--version");
  ASSERT_TRUE(version.started);
  EXPECT_EQ(version.exitCode, 0u);
  EXPECT_NE(version.output.find("ZqCompanion64 " ZQ_VERSION_TEXT), std::string::npos) << version.output;
  const auto help = zqtest::RunProgram(X64Path(L"ZqCompanion64.exe"), L"--help");
  EXPECT_EQ(help.exitCode, 0u);
  EXPECT_NE(help.output.find("--pipe NAME --peer PID"), std::string::npos) << help.output;
}

// The companion speaks only over a pipe served by the process its command
// line names: here the test serves the pipe but names another process.
TEST(CompanionProgramTest, RefusesAPipeServedByAnotherProcess) {
  PipeChannel channel;
  std::wstring name;
  ASSERT_TRUE(channel.Create(name));
  const std::wstring otherProcess = std::to_wstring(::GetCurrentProcessId() + 4);
  const auto result = zqtest::RunProgram(X64Path(L"ZqCompanion64.exe"), L"--pipe " + name + L" --peer " + otherProcess);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 2u) << result.output;
  std::uint8_t head[zqcompanion::kHeaderSize];
  EXPECT_FALSE(channel.Read(head, sizeof(head), ::GetTickCount64() + 200)) << "it said nothing";
}

// Wine does not enforce access lists: the list the pipe was given is read
// back instead. The current user alone may open it.
TEST(CompanionPipeTest, IsOpenToTheCurrentUserAlone) {
  PipeChannel channel;
  std::wstring name;
  ASSERT_TRUE(channel.Create(name));
  UniqueFile client(::CreateFileW(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client) << ::GetLastError();
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                              nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(list, nullptr) << "a pipe without a list is open to everyone";
  ASSERT_EQ(list->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(list, 0, &ace));
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);

  HANDLE rawToken = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken));
  UniqueHandle token(rawToken);
  std::uint8_t user[256];
  DWORD bytes = 0;
  ASSERT_TRUE(::GetTokenInformation(token.get(), TokenUser, user, sizeof(user), &bytes));
  EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  ::LocalFree(descriptor);
}

// What the scan pass relies on: the path it forms reaches the 64-bit file,
// while the path as a 64-bit process writes it reaches the 32-bit namesake.
TEST_F(CompanionClientTest, PathFrom32BitViewReachesThe64BitFile) {
  if (!IsRunningUnderWow64()) GTEST_SKIP() << "a 32-bit program's view of the system folder";
  wchar_t system[MAX_PATH] = {}, windows[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);
  ::GetWindowsDirectoryW(windows, MAX_PATH);
  const std::wstring name = L"\\zq-native-view-" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
  const std::wstring nativePath = system + name;  // as a 64-bit process names it
  const std::wstring reachable = PathFrom32BitView(nativePath, system, windows);
  ASSERT_TRUE(zqtest::WriteText(reachable, "64"));
  EXPECT_EQ(zqtest::ReadText(reachable), "64");
  EXPECT_FALSE(zqtest::FileExists(nativePath)) << "redirected to SysWOW64, where there is no such file";
  EXPECT_TRUE(::DeleteFileW(reachable.c_str()));
}
