// The module object driven by a host written in C, by slot position: the run
// sequence the host sees, a failing Start, a second Start, the log path.
#include "../log/LogExpect.h"
#include "Markers.h"
#include "SuiteLayout.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The engine's library date as the coverage record writes it ("null" when
// unknown).
std::string RecordedLibraryDate(const std::string& record) {
  const std::string key = "\"engineLibraryDate\": ";
  const size_t at = record.find(key);
  if (at == std::string::npos) return "(no date in: " + record.substr(0, 200) + ")";
  const size_t from = at + key.size();
  return record.substr(from, record.find(',', from) - from);
}

size_t IndexOf(const Lines& lines, const std::string& prefix) {
  return std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return StartsWith(line, prefix); }) -
         lines.begin();
}

class SequenceTest : public testing::TestWithParam<const wchar_t*> {};

// Also with Stop called before Start: the pass clears the request when it
// begins, so the run is complete.
TEST_P(SequenceTest, HostSeesBeginProgressPerProcessTotalAndOneStatusAllOnTheWorker) {
  SuiteLayout suite(L"fixture_engine.dll");
  const Lines lines = suite.Run(GetParam());

  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "create same");
  EXPECT_EQ(Matching(lines, "Start"), Lines{"Start 1"});
  const Lines begins = Matching(lines, "OnBegin");
  ASSERT_EQ(begins.size(), 1u);
  const int total = std::stoi(begins[0].substr(8));
  EXPECT_GT(total, 0);

  // Per-process positions 0..total-1 in order, then the total, then one status.
  const Lines progress = Matching(lines, "OnProgress");
  ASSERT_EQ(progress.size(), static_cast<size_t>(total) + 1);
  for (int i = 0; i <= total; ++i) EXPECT_EQ(progress[i], "OnProgress " + std::to_string(i) + " worker");
  EXPECT_EQ(Matching(lines, "OnStatus"), Lines{"OnStatus 18 null worker"});
  EXPECT_LT(IndexOf(lines, "OnBegin"), IndexOf(lines, "OnProgress"));
  EXPECT_LT(IndexOf(lines, "OnProgress " + std::to_string(total)), IndexOf(lines, "OnStatus"));
}

INSTANTIATE_TEST_SUITE_P(Run, SequenceTest, testing::Values(L"", L"--stop-first"), [](const auto& info) {
  return info.param[0] == L'\0' ? std::string("NoArguments") : zqtest::ParamName(info.param);
});

// Each run loads the engine, opens its scanner on the library beside the
// host and closes it at its end (the engine, loaded afresh, numbers its
// scanners from 1 again): the second run's scanner opens only after the
// first one's is closed, and that one is closed too.
TEST(Run, EachRunClosesItsScannerAndOpensTheLibraryBesideTheHost) {
  SuiteLayout suite(L"fixture_engine.dll");
  const Lines lines = suite.Run(L"--runs 2");
  EXPECT_EQ(Matching(lines, "OnStatus").size(), 2u);

  // The library path is ExeFolder (ending in a backslash) + "\zq\Kernel\zqdata.vlb".
  const std::string library = "new " + Utf8(suite.root.Path()) + "\\\\zq\\Kernel\\zqdata.vlb";
  const Lines calls = SplitLines(suite.EngineCalls());
  const Lines opened = {library, "opened 1"};
  const auto firstNew = std::search(calls.begin(), calls.end(), opened.begin(), opened.end());
  ASSERT_NE(firstNew, calls.end()) << suite.EngineCalls().substr(0, 300);
  const auto firstDelete = std::find(firstNew, calls.end(), "delete 1");
  ASSERT_NE(firstDelete, calls.end()) << "the first run's scanner was never closed";
  const auto secondNew = std::search(firstDelete, calls.end(), opened.begin(), opened.end());
  ASSERT_NE(secondNew, calls.end()) << "the second run opened no scanner after the first was closed";
  // The host exits once it has the second status and the log, which may be
  // before the worker has closed the scanner; a delete that was recorded
  // must be the second scanner's own.
  EXPECT_EQ(Matching(Lines(secondNew, calls.end()), "new "), Lines{library});
}

TEST(Run, EngineWithoutOptionalEntryPointsOpensNormally) {
  SuiteLayout suite(L"fixture_engine_no_optional.dll");
  const Lines lines = suite.Run();
  EXPECT_EQ(Matching(lines, "Start"), Lines{"Start 1"});
  EXPECT_EQ(Matching(lines, "OnStatus"), Lines{"OnStatus 18 null worker"});
}

// Another maker's engine exports DataScanGetLibDate and DataScanFileW
// without arguments, as the common contract declares them, and reports no
// interface version or one this plug-in does not know. A call with the
// scanner as argument would unbalance a 32-bit stack; the run must complete
// without making one, and the record then has no date.
class ForeignEngine : public testing::TestWithParam<const wchar_t*> {};

TEST_P(ForeignEngine, RunCompletesWithoutCallingItsDateOrFileEntryPoint) {
  SuiteLayout suite(GetParam());
  const Lines lines = suite.Run();
  EXPECT_EQ(Matching(lines, "Start"), Lines{"Start 1"});
  EXPECT_EQ(Matching(lines, "OnStatus"), Lines{"OnStatus 18 null worker"});

  const Lines calls = SplitLines(suite.EngineCalls());
  EXPECT_FALSE(Matching(calls, "memory ").empty()) << "the run scanned nothing";
  EXPECT_EQ(Matching(calls, "libdate"), Lines{});
  EXPECT_EQ(Matching(calls, "file"), Lines{});
  EXPECT_EQ(RecordedLibraryDate(suite.CoverageRecord()), "null");
}

INSTANTIATE_TEST_SUITE_P(Run, ForeignEngine,
                         testing::Values(L"fixture_engine_foreign.dll", L"fixture_engine_foreign_v2.dll"),
                         [](const auto& info) { return zqtest::ParamName(info.param); });

TEST(Run, EngineOfTheKnownInterfaceIsAskedForTheDateOfTheRunsScanner) {
  SuiteLayout suite(L"fixture_engine.dll");
  suite.Run();
  EXPECT_EQ(Matching(SplitLines(suite.EngineCalls()), "libdate"), Lines{"libdate 1"});
  EXPECT_EQ(RecordedLibraryDate(suite.CoverageRecord()), "20261214");
}

TEST(Run, SuiteEngineGivesTheCompiledLibrarysDate) {
  SuiteLayout suite(L"ZQDataScan.dll");
  ASSERT_TRUE(suite.UseLibraryFile(L"module_run.vlb"));
  const Lines lines = suite.Run();
  EXPECT_EQ(Matching(lines, "OnStatus"), Lines{"OnStatus 18 null worker"});
  EXPECT_EQ(RecordedLibraryDate(suite.CoverageRecord()), std::to_string(ZQ_MODULE_RUN_LIBRARY_DATE));
}

struct BrokenEngine {
  const char* label;
  std::wstring engine;   // file copied as the engine; empty: no engine at all
  bool notADll = false;  // write text instead of copying
  int expectedNewCalls;  // DataScanNewW calls over two Starts
};

class FailedStart : public testing::TestWithParam<BrokenEngine> {};

TEST_P(FailedStart, ReportsEngineUnavailableOnTheCallerBeforeStartReturnsAndRetriesNextTime) {
  const BrokenEngine& param = GetParam();
  SuiteLayout suite(param.engine);
  if (param.notADll) zqtest::WriteText(suite.EnginePath(), "this is not a library\n");

  const Lines lines = suite.Run(L"--runs 2");
  const Lines expected = {"create same", "OnStatus 4 null caller", "Start 0", "OnStatus 4 null caller", "Start 0"};
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + std::min(lines.size(), expected.size())), expected);
  EXPECT_TRUE(Matching(lines, "OnBegin").empty());
  EXPECT_TRUE(Matching(lines, "OnProgress").empty());
  EXPECT_FALSE(zqtest::FileExists(suite.root / L"log\\memScan.log"));

  const std::string calls = param.engine.empty() || param.notADll ? "" : suite.EngineCalls();
  size_t newCalls = 0;
  for (size_t at = calls.find("new "); at != std::string::npos; at = calls.find("new ", at + 1)) ++newCalls;
  EXPECT_EQ(newCalls, static_cast<size_t>(param.expectedNewCalls));
}

INSTANTIATE_TEST_SUITE_P(Engines, FailedStart,
                         testing::Values(BrokenEngine{"missing", L"", false, 0},
                                         BrokenEngine{"not_a_dll", L"clean.dll", true, 0},
                                         BrokenEngine{"no_memory_entry", L"fixture_engine_no_memory.dll", false, 0},
                                         BrokenEngine{"new_fails", L"fixture_engine_new_fails.dll", false, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Run, StartWhileARunIsStillScanningIsRefusedWithoutNotification) {
  zqtest::TempFolder victimFolder;
  const std::wstring marker = victimFolder / L"held_marker.dll";
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_a.dll"), marker));
  zqtest::Victim victim({marker});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  const std::string event = "zq-held-" + std::to_string(::GetCurrentProcessId());
  SuiteLayout suite(L"fixture_engine.dll", zqtest::FixtureLibrary({{"Held.A", ZQ_MARKER_A_HEX}}, event));
  const Lines lines = suite.Run(L"--block " + std::wstring(event.begin(), event.end()));

  EXPECT_EQ(Matching(lines, "Restart"), Lines{"Restart 0 silent"});
  // The held run went on with its own scanner: opened once, and closed (if
  // the host has not exited first) only after its last scan.
  const Lines calls = SplitLines(suite.EngineCalls());
  EXPECT_EQ(Matching(calls, "new ").size(), 1u);
  const auto closed = std::find(calls.begin(), calls.end(), "delete 1");
  EXPECT_TRUE(Matching(Lines(closed, calls.end()), "memory ").empty()) << suite.EngineCalls();
  EXPECT_EQ(Matching(lines, "OnStatus").size(), 1u);
  EXPECT_TRUE(StartsWith(Matching(lines, "OnStatus").at(0), "OnStatus 34 1:"));
}

// The named event is for outside observers only: a signal from elsewhere
// while the pass runs must not let the log writer list the detections early
// (it would then write them before remediation, as not cleaned).
TEST(Run, ForeignWaitScanSignalDoesNotReleaseTheLogWriterEarly) {
  zqtest::TempFolder victimFolder;
  const std::wstring marker = victimFolder / L"foreign_marker.dll";
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_a.dll"), marker));
  zqtest::Victim victim({marker});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  const std::string event = "zq-foreign-" + std::to_string(::GetCurrentProcessId());
  SuiteLayout suite(L"fixture_engine.dll", zqtest::FixtureLibrary({{"Foreign.A", ZQ_MARKER_A_HEX}}, event));
  const Lines lines = suite.Run(L"--signal-waitscan --block " + std::wstring(event.begin(), event.end()));
  ASSERT_EQ(Matching(lines, "WaitScan"), Lines{"WaitScan signalled"});
  ASSERT_EQ(Matching(lines, "OnStatus"), Lines{"OnStatus 34 1:1 worker"});

  const std::string log = zqtest::ReadText(suite.root / L"log\\memScan.log");
  const std::string cleanedLine =
      "\xB4\xA6\xC0\xED\xBD\xE1\xB9\xFB\xA3\xBA\xC7\xE5\xC0\xED\xB3\xC9\xB9\xA6";  // result: cleaned
  EXPECT_NE(log.find(cleanedLine), std::string::npos) << log;
}

// The host frees the plug-in while its threads may still be inside it: right
// after the final status (the worker is still returning through the module,
// the log thread still writing) or right after Stop (the run is still under
// way). Several rounds in a row, each loading the plug-in afresh: the host
// survives, the module is gone once its threads have left, and every round's
// log is whole.
class UnloadAtOnce : public testing::TestWithParam<const wchar_t*> {};

TEST_P(UnloadAtOnce, ThreadsKeepThePluginMappedUntilTheyHaveLeftAndTheLogIsWhole) {
  constexpr int kRounds = 4;
  SuiteLayout suite(L"fixture_engine.dll");
  const Lines lines = suite.Run(std::wstring(GetParam()) + L" " + std::to_wstring(kRounds));

  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_TRUE(Matching(lines, "error").empty()) << all;
  const Lines unloaded = Matching(lines, "Unloaded");
  ASSERT_EQ(unloaded.size(), static_cast<size_t>(kRounds)) << all;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(unloaded[round - 1], "Unloaded " + std::to_string(round) + " gone");
    const std::string log = zqtest::ReadText(suite.root / (L"log\\memScan.round" + std::to_wstring(round) + L".log"));
    EXPECT_EQ(log.rfind(logexpect::kTitle, 0), 0u) << log;
    const std::string closing = logexpect::kInfectedCleaned + "0" + logexpect::kCountEnd;
    ASSERT_GE(log.size(), closing.size());
    EXPECT_EQ(log.substr(log.size() - closing.size()), closing) << log;
  }
  EXPECT_EQ(Matching(lines, "OnStatus").size(), static_cast<size_t>(kRounds)) << all;
}

INSTANTIATE_TEST_SUITE_P(Run, UnloadAtOnce, testing::Values(L"--unload-after-status", L"--unload-after-stop"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "AfterFinalStatus" : "AfterStop");
                         });

TEST(LogPath, NamesTheLogBesideThePlugin) {
  SuiteLayout suite(L"fixture_engine.dll");
  const Lines lines = suite.Run();
  EXPECT_EQ(Matching(lines, "LogPath"), Lines{"LogPath " + Utf8(suite.root.Path()) + "\\log\\memScan.log"});
}

TEST(LogPath, IsEmptyWhenThePathWouldNotFitTheBuffer) {
  zqtest::TempFolder outer;
  // A folder whose log path is 260 characters: the host and plug-in paths
  // still fit MAX_PATH, the log path and its NUL do not fit GetLogPath's buffer.
  std::wstring folder = outer.Path() + L"\\";
  folder.append(244 - folder.size(), L'x');
  ASSERT_TRUE(zqtest::MakeFolders(folder));
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"slot_host.exe"), folder + L"\\slot_host.exe"));
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"WyMemScan.dll"), folder + L"\\WyMemScan.dll"));

  const auto result = zqtest::RunProgram(folder + L"\\slot_host.exe", L"");
  ASSERT_TRUE(result.started);
  EXPECT_NE(result.output.find("LogPath \r\n"), std::string::npos) << result.output;
}

}  // namespace
