// The scan pass over the whole Wine prefix (its own service processes
// included) with victims of the test's own that load marker DLLs copied into
// the test's folder. Remediation is the real one, recorded per call: victims
// are terminated and files deleted as in a run, so the tests assert on
// records, engine calls and remediation calls, never on victims surviving.
#include "Markers.h"
#include "ScanHarness.h"

#include "scan/ProcessList.h"

#include <gtest/gtest.h>
#include <psapi.h>

#include <algorithm>
#include <map>
#include <memory>

using namespace scantest;

namespace {

// Marker A matches two signatures: the engine reports both names for it.
const std::vector<std::pair<std::string, std::string>> kMarkerSignatures = {{"ScanPass.MarkerA", ZQ_MARKER_A_HEX},
                                                                            {"ScanPass.MarkerB", ZQ_MARKER_B_HEX},
                                                                            {"ScanPass.MarkerAgain", ZQ_MARKER_A_HEX}};

std::vector<std::unique_ptr<zqtest::Victim>> StartVictims(int count, const std::vector<std::wstring>& dlls) {
  std::vector<std::unique_ptr<zqtest::Victim>> victims;
  for (int i = 0; i < count; ++i) victims.push_back(std::make_unique<zqtest::Victim>(dlls));
  return victims;
}

std::vector<std::uint32_t> RemediatedProcesses(const DetectionRecord* record) {
  std::vector<std::uint32_t> ids;
  for (const auto& call : RemediationCalls()) {
    if (call.record == record) ids.push_back(call.processId);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::uint32_t> Pids(const std::vector<std::unique_ptr<zqtest::Victim>>& victims) {
  std::vector<std::uint32_t> ids;
  for (const auto& victim : victims) ids.push_back(victim->Pid());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The victim listed first of `victims`.
std::uint32_t FirstListed(const ScanContext& context, const std::vector<std::unique_ptr<zqtest::Victim>>& victims) {
  std::uint32_t first = 0;
  std::uint32_t firstPosition = context.processCount;
  for (const auto& victim : victims) {
    const std::uint32_t position = ListPosition(context, victim->Pid());
    if (position < firstPosition) {
      firstPosition = position;
      first = victim->Pid();
    }
  }
  return first;
}

// Every module path the engine saw more than once in one pass must be a file
// with a detection: clean files are scanned once per pass.
void ExpectCleanFilesScannedOnce(const ScanContext& context) {
  std::map<std::wstring, int> scans;
  for (const auto& call : EngineCalls()) ++scans[FoldAscii(call.modulePath)];
  for (const auto& [path, count] : scans) {
    if (count == 1) continue;
    const bool infected = std::any_of(context.detections.begin(), context.detections.end(),
                                      [&](const auto& record) { return SamePath(record->filePath, path); });
    EXPECT_TRUE(infected) << "clean module scanned " << count << " times: " << testing::PrintToString(path);
  }
}

}  // namespace

TEST(ScanPass, InfectedFileInThreeProcessesGivesOneRecordRemediatedInEachProcess) {
  ScanSetup scan(kMarkerSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring infected = scan.Place(L"marker_a.dll", L"three\\infected_a.dll");
  const std::wstring clean = scan.Place(L"clean.dll", L"three\\shared_clean.dll");
  auto victims = StartVictims(3, {infected, clean});
  for (const auto& victim : victims) ASSERT_TRUE(victim->Started()) << victim->StartOutput();

  EXPECT_EQ(scan.ScanPrefix(), 1);

  const auto records = RecordsBelow(scan.context, scan.Folder().Path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(SamePath(records[0]->filePath, infected));
  EXPECT_EQ(records[0]->virusName, L"ScanPass.MarkerA");
  EXPECT_EQ(records[0]->processId, FirstListed(scan.context, victims));
  EXPECT_EQ(RemediatedProcesses(records[0]), Pids(victims));
  // Scanned in every process (a detection is never taken for clean), each
  // time with both reports; the record keeps the first name.
  const auto infectedScans = CallsFor(infected);
  EXPECT_EQ(infectedScans.size(), 3u);
  for (const auto& call : infectedScans) EXPECT_EQ(call.reports, 2);
  EXPECT_EQ(CallsFor(clean).size(), 1u);
  EXPECT_EQ(CallsFor(SystemKernel32()).size(), 1u);
  ExpectCleanFilesScannedOnce(scan.context);
}

// The first victim's remediation terminates it once its modules are scanned:
// the second file, loaded after the first, is still found in it.
TEST(ScanPass, TwoInfectedFilesInTwoProcessesEachRepeatGoesToItsOwnRecord) {
  ScanSetup scan(kMarkerSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring fileA = scan.Place(L"marker_a.dll", L"two\\two_a.dll");
  const std::wstring fileB = scan.Place(L"marker_b.dll", L"two\\two_b.dll");
  auto victims = StartVictims(2, {fileA, fileB});
  for (const auto& victim : victims) ASSERT_TRUE(victim->Started()) << victim->StartOutput();

  scan.ScanPrefix();

  const auto records = RecordsBelow(scan.context, scan.Folder().Path());
  ASSERT_EQ(records.size(), 2u);
  const std::uint32_t first = FirstListed(scan.context, victims);
  for (const DetectionRecord* record : records) {
    EXPECT_EQ(record->processId, first);
    EXPECT_EQ(RemediatedProcesses(record), Pids(victims));
  }
  // Each remediation call is made with the record of the module just found.
  for (const auto& call : RemediationCalls()) {
    if (Below(call.modulePath, scan.Folder().Path())) {
      EXPECT_TRUE(SamePath(call.record->filePath, call.modulePath));
    }
  }
  EXPECT_TRUE(SamePath(records[0]->filePath, fileA) || SamePath(records[1]->filePath, fileA));
  EXPECT_TRUE(SamePath(records[0]->filePath, fileB) || SamePath(records[1]->filePath, fileB));
}

TEST(ScanPass, CleanLibrariesAreScannedOncePerPassAndAgainInTheNext) {
  ScanSetup scan(kMarkerSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring clean = scan.Place(L"clean.dll", L"once\\everywhere.dll");
  auto victims = StartVictims(3, {clean});
  for (const auto& victim : victims) ASSERT_TRUE(victim->Started()) << victim->StartOutput();

  for (int pass = 1; pass <= 2; ++pass) {
    EngineCalls().clear();
    scan.ScanPrefix();
    EXPECT_EQ(CallsFor(clean).size(), 1u) << "pass " << pass;
    EXPECT_EQ(CallsFor(SystemKernel32()).size(), 1u) << "pass " << pass;
    ExpectCleanFilesScannedOnce(scan.context);
    // One progress report per listed process, in order.
    std::vector<int> expected(scan.context.processCount);
    for (std::uint32_t i = 0; i < scan.context.processCount; ++i) expected[i] = static_cast<int>(i);
    EXPECT_EQ(scan.sink.progress, expected);
    scan.sink.progress.clear();
  }
}

// Listed as 0 the host's own process is read through copies, as any other
// (a copy cannot be unloaded by another thread while the engine reads it);
// under its own id only what id 0 did not find clean is scanned: here a
// library loaded while the first visit was under way.
TEST(ScanPass, HostProcessAsZeroIsReadThroughCopiesAndUnderItsOwnIdOnlyWhatIsNew) {
  ScanSetup scan(kMarkerSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring late = scan.Place(L"clean.dll", L"host\\loaded_late.dll");
  UniqueLibrary lateLibrary;
  beforeScan = [&](const EngineCall&) {
    if (!lateLibrary) lateLibrary.reset(::LoadLibraryW(late.c_str()));
  };
  const std::uint32_t ownId = ::GetCurrentProcessId();

  EXPECT_EQ(scan.ScanIds({0, ownId}), 1);
  beforeScan = nullptr;
  ASSERT_TRUE(lateLibrary);

  std::vector<EngineCall> asZero, copied;
  for (const auto& call : EngineCalls()) (call.processId == 0 ? asZero : copied).push_back(call);
  ASSERT_FALSE(asZero.empty());
  EXPECT_FALSE(CallsFor(zqtest::BinPath(L"scan_pass_tests.exe")).empty());
  for (const auto& call : asZero) {
    const HMODULE module = ::GetModuleHandleW(call.modulePath.c_str());
    EXPECT_NE(call.data, static_cast<const void*>(module)) << testing::PrintToString(call.modulePath);
    MODULEINFO info{};
    if (module && ::K32GetModuleInformation(::GetCurrentProcess(), module, &info, sizeof(info))) {
      EXPECT_EQ(call.size, info.SizeOfImage) << testing::PrintToString(call.modulePath);
    }
  }
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].processId, ownId);
  EXPECT_TRUE(SamePath(copied[0].modulePath, late));
  EXPECT_NE(copied[0].data, static_cast<const void*>(lateLibrary.get()));
  MODULEINFO info{};
  ASSERT_TRUE(::K32GetModuleInformation(::GetCurrentProcess(), lateLibrary.get(), &info, sizeof(info)));
  EXPECT_EQ(copied[0].size, info.SizeOfImage);
  EXPECT_EQ(scan.sink.progress, (std::vector<int>{0, 1}));
  scan.context.detections.clear();
}

// A file loaded under two spellings of its folder's name, in ASCII letters
// and in letters beyond: under Wine a name is found whatever the case of its
// letters, so the two spellings may be one file with two loader names.
struct CaseCase {
  const wchar_t* first;
  const wchar_t* second;
};

class PathCaseTest : public testing::TestWithParam<CaseCase> {};

TEST_P(PathCaseTest, OneFileUnderTwoSpellingsIsOneModule) {
  ScanSetup scan(kMarkerSignatures);
  ASSERT_TRUE(scan.Ready());
  const CaseCase& paths = GetParam();
  scan.Place(L"marker_a.dll", std::wstring(paths.first) + L"\\case_marker.dll");
  scan.Place(L"clean.dll", std::wstring(paths.first) + L"\\case_clean.dll");
  const std::wstring root = scan.Folder().Path();
  const std::wstring firstMarker = root + L"\\" + paths.first + L"\\case_marker.dll";
  const std::wstring firstClean = root + L"\\" + paths.first + L"\\case_clean.dll";
  const std::wstring secondMarker = root + L"\\" + paths.second + L"\\CASE_MARKER.DLL";
  const std::wstring secondClean = root + L"\\" + paths.second + L"\\Case_Clean.Dll";
  // Where the file system tells the spellings apart, each gets its copy.
  const bool oneFile = zqtest::FileExists(secondMarker);
  if (!oneFile) {
    scan.Place(L"marker_a.dll", std::wstring(paths.second) + L"\\CASE_MARKER.DLL");
    scan.Place(L"clean.dll", std::wstring(paths.second) + L"\\Case_Clean.Dll");
  }
  zqtest::Victim first({firstMarker, firstClean});
  zqtest::Victim second({secondMarker, secondClean});
  ASSERT_TRUE(first.Started()) << first.StartOutput();
  ASSERT_TRUE(second.Started()) << second.StartOutput();

  // The second victim's module list must really carry the second spelling,
  // or this test would prove nothing.
  ASSERT_TRUE(scan.listing.Open(second.Pid()));
  bool listedAsSpelled = false;
  while (scan.listing.Next()) {
    listedAsSpelled = listedAsSpelled || scan.listing.ModulePath() == secondClean;
  }
  ASSERT_TRUE(listedAsSpelled);

  scan.ScanPrefix();

  // The pass names each module by the file the kernel mapped: one file under
  // two spellings is one module; two files whose names differ only in the
  // case of letters beyond ASCII stay two.
  const size_t distinctModules = oneFile ? 1 : 2;
  EXPECT_EQ(CallsFor(firstClean).size() + (SamePath(firstClean, secondClean) ? 0 : CallsFor(secondClean).size()),
            distinctModules);
  const auto records = RecordsBelow(scan.context, root);
  EXPECT_EQ(records.size(), distinctModules);
  // Every process where the file was found is remediated, on that file's record.
  EXPECT_EQ(RemediationCalls().size() - std::count_if(RemediationCalls().begin(), RemediationCalls().end(),
                                                      [&](const auto& call) { return !Below(call.modulePath, root); }),
            2u);
}

// Rows in the order of the table below: the letters each one spells in.
std::string ScriptOfRow(const testing::TestParamInfo<CaseCase>& info) {
  constexpr const char* kScripts[] = {"Ascii", "Latin", "Cyrillic"};
  return kScripts[info.index];
}

INSTANTIATE_TEST_SUITE_P(ScanPass, PathCaseTest,
                         testing::Values(CaseCase{L"CaseDir", L"caseDIR"}, CaseCase{L"\u00e9t\u00e9", L"\u00c9T\u00c9"},
                                         CaseCase{L"\u0434\u0438\u0440", L"\u0414\u0418\u0420"}),
                         ScriptOfRow);

// A module path longer than the 260 characters Windows' old buffers hold is
// kept whole: scanned, recorded and remediated under its own name, never
// under the cut name, which here names another, innocent file.
TEST(ScanPass, ModulePathLongerThan260CharactersIsKeptWhole) {
  ScanSetup scan(kMarkerSignatures);
  ASSERT_TRUE(scan.Ready());
  constexpr size_t kCut = 259;  // what a 260-character buffer keeps
  const std::wstring fileName = L"infected_marker.dll";
  // Folder length chosen so that the cut falls just after "infected".
  std::wstring folder = scan.Folder().Path();
  const size_t folderLength = kCut - 1 - std::wstring(L"infected").size();
  ASSERT_LT(folder.size() + 2, folderLength);
  while (folder.size() < folderLength) {
    const size_t room = folderLength - folder.size() - 1;
    folder += L"\\" + std::wstring(std::min<size_t>(room, 100), L'p');
    ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr));
  }
  const std::wstring longPath = folder + L"\\" + fileName;
  const std::wstring cutPath = longPath.substr(0, kCut);
  ASSERT_GT(longPath.size(), 260u);
  ASSERT_EQ(cutPath, folder + L"\\infected");
  ASSERT_TRUE(::CopyFileW(zqtest::BinPath(L"marker_a.dll").c_str(), (L"\\\\?\\" + longPath).c_str(), FALSE));
  ASSERT_TRUE(zqtest::WriteText(L"\\\\?\\" + cutPath, "innocent"));

  zqtest::Victim victim({longPath});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  scan.ScanPrefix();

  const auto records = RecordsBelow(scan.context, scan.Folder().Path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(FoldAscii(records[0]->filePath), FoldAscii(longPath));
  const auto scans = CallsFor(longPath);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].processId, victim.Pid());
  ASSERT_EQ(RemediationCalls().size(), 1u);
  EXPECT_EQ(FoldAscii(RemediationCalls()[0].modulePath), FoldAscii(longPath));
  EXPECT_EQ(zqtest::ReadText(L"\\\\?\\" + cutPath), "innocent");
}

// A process that ends while its modules are being scanned: what could not
// be read from it is not taken for clean, so another process that loads the
// same file still has it scanned.
TEST(ScanPass, ModulesOfAProcessThatEndedAreScannedWhereTheyAreStillLoaded) {
  ScanSetup scan(kMarkerSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring before = scan.Place(L"clean.dll", L"ended\\loaded_first.dll");
  const std::wstring after = scan.Place(L"clean.dll", L"ended\\loaded_second.dll");
  auto victims = StartVictims(2, {before, after});
  for (const auto& victim : victims) ASSERT_TRUE(victim->Started()) << victim->StartOutput();
  scan.ListProcesses();
  const std::uint32_t first = FirstListed(scan.context, victims);
  zqtest::Victim& ending = *(victims[0]->Pid() == first ? victims[0] : victims[1]);
  beforeScan = [&](const EngineCall& call) {
    if (call.processId == first && SamePath(call.modulePath, before)) {
      ::TerminateProcess(ending.Process(), 1);
      ::WaitForSingleObject(ending.Process(), INFINITE);
    }
  };

  scan.Scan();

  const auto scans = CallsFor(after);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_NE(scans[0].processId, first);
  // The run's coverage counts the process as ended, not as scanned (other
  // processes of the prefix may have ended during the pass too).
  EXPECT_GE(scan.context.coverage.processesSkipped[static_cast<std::size_t>(ProcessSkip::EndedDuringScan)], 1u);
}

// A copy of a module that cannot be read is not a clean module: a victim
// that has unmapped the infected DLL's image (still listed, unreadable) is
// scanned first, then one that loads the same file normally. The file is
// found and remediated in the second; the first copy is recorded as unread.
TEST(ScanPass, UnreadableCopyOfAModuleDoesNotHideTheFileInALaterProcess) {
  ScanSetup scan(kMarkerSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring infected = scan.Place(L"marker_a.dll", L"unmapped\\infected.dll");
  zqtest::Victim unmapped({L"--unmap", infected});
  zqtest::Victim loaded({infected});
  ASSERT_TRUE(unmapped.Started()) << unmapped.StartOutput();
  ASSERT_TRUE(loaded.Started()) << loaded.StartOutput();

  scan.ScanIds({unmapped.Pid(), loaded.Pid()});

  const auto records = RecordsBelow(scan.context, scan.Folder().Path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(SamePath(records[0]->filePath, infected));
  EXPECT_EQ(records[0]->processId, loaded.Pid());
  EXPECT_EQ(RemediatedProcesses(records[0]), std::vector<std::uint32_t>{loaded.Pid()});
  EXPECT_TRUE(loaded.Exited(5000)) << "the process running the infected DLL is terminated";

  const ScanCoverage& coverage = scan.context.coverage;
  ASSERT_EQ(coverage.unreadModules.size(), 1u);
  EXPECT_TRUE(SamePath(coverage.unreadModules[0].path, infected));
  EXPECT_EQ(coverage.unreadModules[0].processId, unmapped.Pid());
  EXPECT_EQ(coverage.unreadModules[0].reason, ModuleSkip::NotAnImage) << "no image is mapped where it is listed";
  EXPECT_EQ(coverage.processesScanned, 2u);
}

// The loader's size of a module cannot be had (the process is terminating),
// or its process has rewritten it: shrunk to nothing or to its headers, or
// grown past what could be read. The pass reads what the kernel mapped
// whatever the loader says: the infected DLL is still found, every module is
// still scanned, and a size that disagrees with the mapping is recorded.
struct LoaderSizeCase {
  const char* mode;  // of fake_psapi.dll
  bool rewritten;    // the loader reports a size of its own
};

class LoaderSize : public testing::TestWithParam<LoaderSizeCase> {};

TEST_P(LoaderSize, KernelMappingIsScannedWhateverTheLoaderSays) {
  ::SetEnvironmentVariableA("ZQ_FAKE_PSAPI", GetParam().mode);
  ScanSetup scan(kMarkerSignatures, {}, zqtest::BinPath(L"fake_psapi.dll"));
  ASSERT_TRUE(scan.Ready());
  const std::wstring infected = scan.Place(L"marker_a.dll", L"loader\\infected.dll");
  zqtest::Victim victim({infected, scan.Place(L"clean.dll", L"loader\\clean.dll")});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  scan.ScanIds({victim.Pid()});
  ::SetEnvironmentVariableA("ZQ_FAKE_PSAPI", nullptr);

  const auto records = RecordsBelow(scan.context, scan.Folder().Path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(SamePath(records[0]->filePath, infected));
  const auto calls = CallsFor(infected);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GE(calls[0].size, 8192u) << "headers and sections, not one page";
  const ScanCoverage& coverage = scan.context.coverage;
  EXPECT_EQ(coverage.ModulesNotReadable(), 0u);
  EXPECT_EQ(coverage.processesScanned, 1u);
  const auto entry = std::find_if(coverage.rewrittenLoaderEntries.begin(), coverage.rewrittenLoaderEntries.end(),
                                  [&](const RewrittenLoaderEntry& e) { return SamePath(e.kernelPath, infected); });
  if (!GetParam().rewritten) {
    EXPECT_EQ(coverage.loaderEntriesRewritten, 0u);
    return;
  }
  EXPECT_GE(coverage.loaderEntriesRewritten, 2u) << "both DLLs, and the program itself";
  ASSERT_NE(entry, coverage.rewrittenLoaderEntries.end());
  EXPECT_EQ(entry->processId, victim.Pid());
  EXPECT_EQ(entry->kernelSize, calls[0].size);
  EXPECT_NE(entry->loaderSize, entry->kernelSize);
}

INSTANTIATE_TEST_SUITE_P(ScanPass, LoaderSize,
                         testing::Values(LoaderSizeCase{"no-module-info", false}, LoaderSizeCase{"empty-image", true},
                                         LoaderSizeCase{"one-page", true}, LoaderSizeCase{"huge-image", true}),
                         [](const auto& info) { return zqtest::ParamName(std::string(info.param.mode)); });

// An engine that fails on a buffer has not looked at it: nothing scanned that
// way is remembered as clean.
TEST(ScanPass, ModulesTheEngineFailedOnAreNotRemembered) {
  ScanSetup scan(kMarkerSignatures);
  ASSERT_TRUE(scan.Ready());
  zqtest::Victim victim({scan.Place(L"clean.dll", L"failing\\clean.dll")});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  const ZqScannerHandle scanner = std::exchange(scan.settings.scanner, ZqScannerHandle{});  // the engine refuses it

  scan.ScanIds({victim.Pid()});
  scan.settings.scanner = scanner;

  EXPECT_FALSE(EngineCalls().empty());
  EXPECT_TRUE(scan.context.cleanModules.empty());
  const ScanCoverage& coverage = scan.context.coverage;
  EXPECT_EQ(coverage.modulesScanned, 0u);
  EXPECT_EQ(coverage.modulesNotReadable[static_cast<std::size_t>(ModuleSkip::EngineFailed)], EngineCalls().size());
}
