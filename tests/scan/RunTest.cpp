// The pass inside a whole run (CMemExpertModule::Run, in this process): the
// statuses a listing failure and an oversized process list end with, and a
// Stop that arrives while the engine is inside a scan.
#include "Markers.h"
#include "ScanHarness.h"

#include "module/MemExpertModule.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <set>
#include <thread>

using namespace scantest;

namespace {

std::set<DWORD> ThreadsOfThisProcess() {
  std::set<DWORD> ids;
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  }
  return ids;
}

// A run in this process. The module object is never destroyed, as in a
// host; the run's log thread is waited for, so that nothing of the run is
// still at work when the next test reloads the libraries.
class InProcessRun {
 public:
  explicit InProcessRun(ScanSetup& scan) : module_(new CMemExpertModule()) {
    module_->SetSink(&sink);
    module_->Settings().scanner = scan.settings.scanner;
  }
  ~InProcessRun() { module_->Settings().scanner = 0; }

  std::int32_t Run() {
    const std::set<DWORD> before = ThreadsOfThisProcess();
    const std::int32_t result = module_->Run();
    for (DWORD id : ThreadsOfThisProcess()) {
      if (before.count(id) != 0) continue;
      UniqueHandle thread(::OpenThread(SYNCHRONIZE, FALSE, id));
      if (thread && module_->RunInProgress()) ::WaitForSingleObject(thread.get(), INFINITE);
    }
    return result;
  }

  CMemExpertModule& Module() { return *module_; }
  RecordingSink sink;

 private:
  CMemExpertModule* module_;
};

class FakePsapiMode {
 public:
  explicit FakePsapiMode(const char* mode) { ::SetEnvironmentVariableA("ZQ_FAKE_PSAPI", mode); }
  ~FakePsapiMode() { ::SetEnvironmentVariableA("ZQ_FAKE_PSAPI", nullptr); }
};

struct ListedRunCase {
  const char* mode;
  int total;
  int status;
};

class ListedRunTest : public testing::TestWithParam<ListedRunCase> {};

}  // namespace

// 600 processes: the first 512 are reached, one progress report each, and
// the run ends clean. A listing that fails: nothing is scanned, and a run
// that listed nothing has not found the machine clean: it failed.
TEST_P(ListedRunTest, RunReachesTheListedProcessesAndReportsWhatItCould) {
  FakePsapiMode mode(GetParam().mode);
  ScanSetup scan({}, {}, zqtest::BinPath(L"fake_psapi.dll"));
  ASSERT_TRUE(scan.Ready());
  InProcessRun run(scan);

  EXPECT_EQ(run.Run(), GetParam().status == StatusClean ? 1 : 0);

  const int total = GetParam().total;
  EXPECT_EQ(run.sink.begins, std::vector<int>{total});
  std::vector<int> progress;
  for (int i = 0; i <= total; ++i) progress.push_back(i);
  EXPECT_EQ(run.sink.progress, progress);
  EXPECT_EQ(run.sink.statuses, std::vector<int>{GetParam().status});
  EXPECT_TRUE(EngineCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Run, ListedRunTest,
                         testing::Values(ListedRunCase{"many-processes", 512, StatusClean},
                                         ListedRunCase{"fail-processes", 0, StatusScanFailed}),
                         [](const auto& info) { return zqtest::ParamName(info.param.mode); });

// The engine holds the first detection until the test has called Stop: the
// module is finished and remediated, nothing more is scanned, no further
// progress is reported, and the status counts what was found.
TEST(Run, StopDuringAScanFinishesTheModuleAndReportsWhatWasFound) {
  const std::string event = "zq-scan-stop-" + std::to_string(::GetCurrentProcessId());
  UniqueHandle hit(::CreateEventA(nullptr, TRUE, FALSE, (event + "-hit").c_str()));
  UniqueHandle go(::CreateEventA(nullptr, TRUE, FALSE, (event + "-go").c_str()));
  ASSERT_TRUE(hit && go);
  ScanSetup scan({{"Run.MarkerA", ZQ_MARKER_A_HEX}, {"Run.MarkerB", ZQ_MARKER_B_HEX}}, event);
  ASSERT_TRUE(scan.Ready());
  zqtest::Victim first({scan.Place(L"marker_a.dll", L"stop_a.dll")});
  zqtest::Victim second({scan.Place(L"marker_b.dll", L"stop_b.dll")});
  ASSERT_TRUE(first.Started() && second.Started());
  InProcessRun run(scan);

  size_t scansBeforeStop = 0, progressBeforeStop = 0;
  std::thread worker([&] { run.Run(); });
  const bool held = ::WaitForSingleObject(hit.get(), 60000) == WAIT_OBJECT_0;
  if (held) {
    scansBeforeStop = EngineCalls().size();
    progressBeforeStop = run.sink.progress.size();
    run.Module().Stop();
  }
  ::SetEvent(go.get());
  worker.join();
  ASSERT_TRUE(held);

  const ScanContext& context = run.Module().Context();
  EXPECT_EQ(EngineCalls().size(), scansBeforeStop);
  EXPECT_EQ(EngineCalls().back().reports, 1);
  // Only the total follows the progress reports made before the stop.
  ASSERT_EQ(run.sink.progress.size(), progressBeforeStop + 1);
  EXPECT_EQ(run.sink.progress.back(), run.sink.begins.at(0));
  const auto records = RecordsBelow(context, scan.Folder().Path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(context.detections.size(), 1u);
  // Remediated before the pass ended: it wrote an outcome.
  EXPECT_NE(records[0]->outcome, OutcomeNone);
  ASSERT_EQ(run.sink.statuses, std::vector<int>{StatusThreatsFound});
  EXPECT_EQ(run.sink.texts[0].substr(0, 2), L"1:");
  EXPECT_EQ(context.stopRequested.load(), 1);
}

namespace {

const std::vector<std::pair<std::string, std::string>> kMarkerA = {{"Run.MarkerA", ZQ_MARKER_A_HEX}};

// Calls Stop as the run announces its total, before its pass begins.
class StopAtBegin final : public IExpertModuleSink {
 public:
  explicit StopAtBegin(CMemExpertModule& module) : module_(module) {}
  std::int32_t OnBegin(std::int32_t) override { return module_.Stop(); }
  std::int32_t OnProgress(std::int32_t) override { return 0; }
  std::int32_t OnStatus(std::int32_t status, const wchar_t*) override {
    statuses.push_back(status);
    return 0;
  }
  std::vector<int> statuses;

 private:
  CMemExpertModule& module_;
};

}  // namespace

// A Stop that arrives after Start but before the pass begins stops the run:
// no process is scanned, nothing is terminated, and the record says why.
TEST(Run, StopBeforeThePassScansNothing) {
  ScanSetup scan(kMarkerA);
  ASSERT_TRUE(scan.Ready());
  zqtest::Victim victim({scan.Place(L"marker_a.dll", L"early_stop.dll")});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  InProcessRun run(scan);
  StopAtBegin sink(run.Module());
  run.Module().SetSink(&sink);

  EXPECT_EQ(run.Run(), 1);

  EXPECT_TRUE(EngineCalls().empty());
  EXPECT_FALSE(victim.Exited());
  const ScanCoverage& coverage = run.Module().Context().coverage;
  EXPECT_TRUE(coverage.stopped);
  EXPECT_EQ(coverage.processesScanned, 0u);
  EXPECT_EQ(coverage.processesNotReached, coverage.processesListed);
  EXPECT_EQ(sink.statuses, std::vector<int>{StatusClean}) << "what the host reports as stopped";
}

// Without the process-status library's listing the pass cannot look at any
// process: it fails rather than report a clean machine.
TEST(Run, PassWithoutAModuleListingFails) {
  ScanSetup scan(kMarkerA);
  ASSERT_TRUE(scan.Ready());
  CPerfMonitorModule missing;
  ASSERT_FALSE(missing.Load(zqtest::BinPath(L"no_such_psapi.dll").c_str()));
  scan.context.processIds.fill(0);
  scan.context.processIds[0] = ::GetCurrentProcessId();
  scan.context.processCount = 1;
  EXPECT_FALSE(
      ScanProcesses(scan.settings, scan.context, {dataScanModule.DataScanMemoryW, missing, scan.remediation, nullptr}));
  EXPECT_TRUE(EngineCalls().empty());
}
