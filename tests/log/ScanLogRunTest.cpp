// The scan log of real runs of WyMemScan.dll, driven by log_host.exe in a
// suite folder of its own, with the fixture engine holding each pass at its
// one detection: the header is there and the file is closed to readers while
// the pass is held; the entry and the totals come after the pass, in both
// runs of one host process; the log folder is created; GetLogPath names the
// file.
#include "LogExpect.h"
#include "Markers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace logexpect;

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow.push_back(static_cast<char>(c));  // test paths are ASCII
  return narrow;
}

// Named events the host and the fixture engine open; auto-reset, so each
// run (and each held detection) consumes one signal.
struct RunEvents {
  explicit RunEvents(const std::string& base)
      : start(Create(base + "-start")),
        done(Create(base + "-done")),
        hit(Create(base + "-hit")),
        go(Create(base + "-go")) {}
  static HANDLE Create(const std::string& name) { return ::CreateEventA(nullptr, FALSE, FALSE, name.c_str()); }
  UniqueHandle start, done, hit, go;
};

// log_host.exe running in the background, its output going to a file.
class HostProcess {
 public:
  HostProcess(const std::wstring& exe, const std::wstring& arguments, const std::wstring& outputPath)
      : outputPath_(outputPath) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    UniqueFile output(::CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    CREATE_ALWAYS, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
    PROCESS_INFORMATION info{};
    if (output && ::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &startup, &info)) {
      process_.reset(info.hProcess);
      const UniqueHandle thread(info.hThread);  // not needed: closed at once
    }
  }
  ~HostProcess() {
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(process_.get(), 9);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool Started() const { return static_cast<bool>(process_); }
  // Waits for the end and returns everything the host printed.
  std::string Finish() {
    if (::WaitForSingleObject(process_.get(), 60000) != WAIT_OBJECT_0) return "error host did not end";
    return zqtest::ReadText(outputPath_);
  }

 private:
  UniqueHandle process_;
  std::wstring outputPath_;
};

std::uint64_t FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The log thread gives no signal when its header is written; it starts before
// the pass, so by the time the pass is held the header is due. Waits for it
// on change notifications of the folder that holds the log folder (which the
// log thread may not have created yet), with a deadline.
bool HeaderArrives(const std::wstring& path, std::uint64_t headerSize) {
  const std::wstring logFolder = path.substr(0, path.rfind(L'\\'));
  const std::wstring watched = logFolder.substr(0, logFolder.rfind(L'\\'));
  // Registered before the first look: a write between the look and the wait
  // is then not missed.
  const UniqueChangeNotification change(
      ::FindFirstChangeNotificationW(watched.c_str(), TRUE,
                                     FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                         FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE));
  if (!change) return false;
  const ULONGLONG deadline = ::GetTickCount64() + 30000;
  for (;;) {
    if (FileSize(path) >= headerSize) return true;
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return false;
    if (::WaitForSingleObject(change.get(), static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) {
      return FileSize(path) >= headerSize;
    }
    ::FindNextChangeNotification(change.get());
  }
}

int CountAfter(const std::string& log, const std::string& label) {
  const std::size_t at = log.find(label);
  return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + label.size());
}

// The host, the plug-in, the fixture engine and a library of one signature
// in `suite`, in the layout the plug-in expects.
testing::AssertionResult InstallSuite(const zqtest::TempFolder& suite, const std::string& name, const std::string& hex,
                                      const std::string& base) {
  if (!zqtest::CopyTo(zqtest::BinPath(L"log_host.exe"), suite / L"log_host.exe") ||
      !zqtest::CopyTo(zqtest::BinPath(L"WyMemScan.dll"), suite / L"WyMemScan.dll") ||
      !zqtest::CopyTo(zqtest::BinPath(L"fixture_engine.dll"), suite / L"zq\\kernel\\ZQDataScan.dll"))
    return testing::AssertionFailure() << "copying the suite's programs failed";
  if (!zqtest::WriteText(suite / L"zq\\Kernel\\zqdata.vlb", zqtest::FixtureLibrary({{name, hex}}, base)))
    return testing::AssertionFailure() << "writing the library failed";
  return testing::AssertionSuccess();
}

// Header with the log's own start time, reformatted by the test.
std::string HeaderOf(const std::string& log) {
  SYSTEMTIME start{};
  if (!ParseStartTimeLine(WrittenStartTimeLine(log), start)) return "(no start-time line)";
  return Header(StartTimeLine(start.wYear, start.wMonth, start.wDay, start.wHour, start.wMinute, start.wSecond));
}

TEST(LogRun, HeaderWhileThePassIsHeldThenEntryAndTotalsInEachOfTwoRuns) {
  zqtest::TempFolder suite;
  zqtest::TempFolder victims;
  const std::string base = "zqlog-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount());
  RunEvents events(base);
  ASSERT_TRUE(events.start && events.done && events.hit && events.go);
  ASSERT_TRUE(InstallSuite(suite, "LogProbe.A", ZQ_MARKER_A_HEX, base));
  const std::wstring logPath = suite / L"log\\memScan.log";
  ASSERT_FALSE(zqtest::FileExists(suite / L"log"));
  const std::uint64_t headerSize = Header(StartTimeLine(2000, 1, 1, 0, 0, 0)).size();

  HostProcess host(suite / L"log_host.exe", std::wstring(base.begin(), base.end()) + L" 2", suite / L"host.out");
  ASSERT_TRUE(host.Started());

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A fresh infected file each run: remediation may have removed the last.
    const std::wstring probe = victims / (L"logprobe_" + std::to_wstring(run) + L".dll");
    ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_a.dll"), probe));
    zqtest::Victim victim({probe});
    ASSERT_TRUE(victim.Started()) << victim.StartOutput();

    ::SetEvent(events.start.get());
    ASSERT_EQ(::WaitForSingleObject(events.hit.get(), 60000), WAIT_OBJECT_0) << "the pass never reached the probe";

    // Held inside the engine: the header only, and no reader admitted.
    ASSERT_TRUE(HeaderArrives(logPath, headerSize));
    EXPECT_EQ(FileSize(logPath), headerSize);
    UniqueFile reader(::CreateFileW(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(reader);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    ::SetEvent(events.go.get());
    ASSERT_EQ(::WaitForSingleObject(events.done.get(), 120000), WAIT_OBJECT_0) << "the run never ended";
    const std::string log = zqtest::ReadText(logPath);

    // Whatever remediation achieved, the entry and the cleaned total agree.
    const bool cleaned = log.find(kCleaned) != std::string::npos;
    const int processes = CountAfter(log, kProcessesScanned);
    EXPECT_GT(processes, 0);
    EXPECT_EQ(log, HeaderOf(log) + Entry("LogProbe.A", Narrow(probe), cleaned, victim.Pid()) +
                       Totals(processes, 1, cleaned ? 1 : 0));
    victim.Release();
  }

  const std::string output = host.Finish();
  EXPECT_NE(output.find("Ended 2"), std::string::npos) << output;
  EXPECT_NE(output.find("LogPath " + Narrow(logPath)), std::string::npos) << output;
}

// Two hosts run the plug-in in one suite folder at the same time, both passes
// held inside the engine at the same detection. The first let go cannot
// delete the probe (the test holds it open) and its entry reads "failed";
// the second then deletes it and reads "cleaned". Lines of different length
// written into one file would show as a mix; the log must be one run's whole.
TEST(LogRun, TwoHostsInOneFolderLeaveOneRunsLogWhole) {
  zqtest::TempFolder suite;
  zqtest::TempFolder victims;
  const std::string base = "zqlog2-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount());
  RunEvents hosts[2] = {RunEvents(base + "-0"), RunEvents(base + "-1")};
  UniqueHandle statuses[2] = {UniqueHandle(RunEvents::Create(base + "-0-status")),
                              UniqueHandle(RunEvents::Create(base + "-1-status"))};
  // Held passes report on "BASE-hit" and wait on "BASE-go": one signal each.
  UniqueHandle hit(RunEvents::Create(base + "-hit"));
  UniqueHandle go(RunEvents::Create(base + "-go"));
  ASSERT_TRUE(hit && go && statuses[0] && statuses[1]);
  ASSERT_TRUE(InstallSuite(suite, "LogProbe.A", ZQ_MARKER_A_HEX, base));
  const std::wstring probe = victims / L"logprobe_two.dll";
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_a.dll"), probe));
  zqtest::Victim victim({probe});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  UniqueFile probeHeld(::CreateFileW(probe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(probeHeld);

  const std::wstring wideBase(base.begin(), base.end());
  HostProcess host0(suite / L"log_host.exe", wideBase + L"-0 1", suite / L"host0.out");
  HostProcess host1(suite / L"log_host.exe", wideBase + L"-1 1", suite / L"host1.out");
  ASSERT_TRUE(host0.Started() && host1.Started());
  for (RunEvents& host : hosts) {
    ::SetEvent(host.start.get());
    ASSERT_EQ(::WaitForSingleObject(hit.get(), 60000), WAIT_OBJECT_0) << "a pass never reached the probe";
  }
  // One pass goes on and fails to delete; then the other deletes.
  ::SetEvent(go.get());
  HANDLE statusHandles[2] = {statuses[0].get(), statuses[1].get()};
  ASSERT_LT(::WaitForMultipleObjects(2, statusHandles, FALSE, 60000), WAIT_OBJECT_0 + 2);
  probeHeld.reset();
  ::SetEvent(go.get());
  for (RunEvents& host : hosts) {
    ASSERT_EQ(::WaitForSingleObject(host.done.get(), 120000), WAIT_OBJECT_0) << host0.Finish() << host1.Finish();
  }

  const std::string log = zqtest::ReadText(suite / L"log\\memScan.log");
  const bool cleaned = log.find(kCleaned) != std::string::npos;
  const int processes = CountAfter(log, kProcessesScanned);
  EXPECT_GT(processes, 0);
  EXPECT_EQ(log, HeaderOf(log) + Entry("LogProbe.A", Narrow(probe), cleaned, victim.Pid()) +
                     Totals(processes, 1, cleaned ? 1 : 0));
  EXPECT_FALSE(zqtest::FileExists(probe));
}

// The coverage record beside the log, of a run in which the process being
// scanned ends: the pass is held at a detection in the victim, the test ends
// the victim, and the pass goes on to the victim's next module.
TEST(LogRun, CoverageRecordOfARunWhoseProcessEndsMidScan) {
  zqtest::TempFolder suite;
  zqtest::TempFolder victims;
  const std::string base = "zqcov-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount());
  RunEvents events(base);
  ASSERT_TRUE(events.start && events.done && events.hit && events.go);
  ASSERT_TRUE(InstallSuite(suite, "Coverage.B", ZQ_MARKER_B_HEX, base));
  const std::wstring infected = victims / L"ends_infected.dll";
  const std::wstring after = victims / L"ends_after.dll";
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_b.dll"), infected));
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"clean.dll"), after));
  zqtest::Victim victim({infected, after});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  HostProcess host(suite / L"log_host.exe", std::wstring(base.begin(), base.end()) + L" 1", suite / L"host.out");
  ASSERT_TRUE(host.Started());
  ::SetEvent(events.start.get());
  ASSERT_EQ(::WaitForSingleObject(events.hit.get(), 60000), WAIT_OBJECT_0) << "the pass never reached the victim";
  ::TerminateProcess(victim.Process(), 1);
  ASSERT_TRUE(victim.Exited(10000));
  ::SetEvent(events.go.get());
  ASSERT_EQ(::WaitForSingleObject(events.done.get(), 120000), WAIT_OBJECT_0) << host.Finish();

  const std::string record = zqtest::ReadText(suite / L"log\\memScan.coverage.json");
  const auto count = [&](const std::string& key, std::size_t from = 0) {
    const std::size_t at = record.find("\"" + key + "\": ", from);
    return at == std::string::npos ? -1 : std::atoi(record.c_str() + at + key.size() + 4);
  };
  ASSERT_EQ(record.rfind("{\n  \"engineLibraryDate\": 20261214,\n  \"stopped\": false,\n", 0), 0u) << record;
  EXPECT_GE(count("endedDuringScan"), 1) << record;
  const int listed = count("listed");
  EXPECT_GT(listed, 0);
  EXPECT_LT(count("scanned"), listed) << record;
  EXPECT_GT(count("scanned", record.find("\"modules\"")), 0) << record;
  EXPECT_GT(count("distinctFilesScanned"), 0) << record;
  EXPECT_EQ(record.substr(record.size() - 2), "}\n");
  EXPECT_NE(zqtest::ReadText(suite / L"log\\memScan.log").find("Coverage.B"), std::string::npos);
}

}  // namespace
