#include "ScanSession.h"

#include "CoverageRecord.h"
#include "ExitCodes.h"
#include "HostPaths.h"
#include "QuarantineStore.h"

#include "win/UniqueHandle.h"
#include "ExpertModule.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <cwchar>

namespace {

// How often the waiting host thread wakes to redraw the progress bar and to
// check the --stop-after deadline.
constexpr DWORD kTickMs = 200;
// The log thread finishes after the run's last notification; give it this
// long to write the totals and close the file.
constexpr DWORD kLogWaitMs = 5000;
constexpr DWORD kLogPollMs = 50;

// Receives the plug-in's notifications. OnBegin and OnProgress come from the
// worker thread while the host thread reads the counters; OnStatus comes
// once, from the worker thread (or from the host's own thread inside a
// failing Start), and its event hands the result over.
class HostSink final : public IExpertModuleSink {
 public:
  HostSink() noexcept : finished_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  bool Ready() const noexcept { return static_cast<bool>(finished_); }
  HANDLE Finished() const noexcept { return finished_.get(); }
  std::int32_t Total() const noexcept { return total_.load(); }
  std::int32_t Position() const noexcept { return position_.load(); }
  std::int32_t Reached() const noexcept { return reached_.load(); }
  bool HasStatus() const noexcept { return ::WaitForSingleObject(finished_.get(), 0) == WAIT_OBJECT_0; }
  // Valid once Finished() is signalled.
  std::int32_t Status() const noexcept { return status_; }
  std::wstring StatusText() const { return text_; }

  std::int32_t OnBegin(std::int32_t processTotal) noexcept override {
    total_.store(processTotal);
    return 0;
  }
  std::int32_t OnProgress(std::int32_t position) noexcept override {
    position_.store(position);
    // Positions below the total name a process about to be scanned; the
    // total itself closes the run, also when it was stopped early.
    if (position >= 0 && position < total_.load() && position + 1 > reached_.load()) reached_.store(position + 1);
    return 0;
  }
  std::int32_t OnStatus(std::int32_t status, const wchar_t* text) noexcept override {
    if (HasStatus()) return 0;  // exactly once by contract; keep the first
    status_ = status;
    // The text lives only for the call; a fixed copy cannot fail to allocate
    // on the plug-in's thread.
    if (text != nullptr) std::wcsncpy(text_, text, std::size(text_) - 1);
    ::SetEvent(finished_.get());
    return 0;
  }

 private:
  UniqueHandle finished_;
  std::atomic<std::int32_t> total_{0};
  std::atomic<std::int32_t> position_{0};
  std::atomic<std::int32_t> reached_{0};
  std::int32_t status_ = 0;
  wchar_t text_[128] = {};
};

std::uint64_t Now() noexcept { return ::GetTickCount64(); }

// The first Ctrl+C asks the run to stop, so that it still ends with its
// status and a complete log; a second one leaves at once, saying what that
// leaves behind. The handler runs on a thread of its own, hence the atomics.
struct InterruptTarget {
  IExpertModule* module = nullptr;
  const HostSink* sink = nullptr;
  const std::wstring* logPath = nullptr;
};
std::atomic<const InterruptTarget*> interruptTarget{nullptr};
std::atomic<bool> interruptRequested{false};
std::atomic<bool> interruptStopped{false};  // the first Ctrl+C came before the run's end

// Writes to stderr from the handler's thread, without allocating.
void WriteInterruptNotice(const wchar_t* text) noexcept {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0, written = 0;
  if (::GetConsoleMode(err, &mode)) {
    ::WriteConsoleW(err, text, static_cast<DWORD>(std::wcslen(text)), &written, nullptr);
    return;
  }
  char narrow[2048];
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow, sizeof narrow, nullptr, nullptr);
  if (bytes > 1) ::WriteFile(err, narrow, static_cast<DWORD>(bytes - 1), &written, nullptr);
}

void LeaveAtOnce(const InterruptTarget& target) noexcept {
  wchar_t text[1024];
  std::swprintf(text, std::size(text),
                L"\nZqScan: second Ctrl+C: leaving without waiting for the scan, which came to %d of %d "
                L"processes. Left behind: an unfinished log %ls; a process being handled may be terminated with its "
                L"file not yet quarantined or deleted. Run ZqScan again for a complete result.\n",
                static_cast<int>(target.sink->Reached()), static_cast<int>(target.sink->Total()),
                target.logPath->c_str());
  WriteInterruptNotice(text);
  ::ExitProcess(ExitAborted);
}

BOOL WINAPI OnConsoleInterrupt(DWORD event) noexcept {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  const InterruptTarget* target = interruptTarget.load();
  if (target == nullptr) return FALSE;
  if (interruptRequested.exchange(true)) LeaveAtOnce(*target);
  if (!target->sink->HasStatus()) {
    target->module->Stop();
    interruptStopped.store(true);
    WriteInterruptNotice(
        L"\nZqScan: Ctrl+C: stopping the scan after the current module (Ctrl+C again leaves at once)\n");
  }
  return TRUE;
}

// Installs the handler for the duration of a run.
class InterruptScope {
 public:
  explicit InterruptScope(const InterruptTarget& target) noexcept {
    interruptTarget.store(&target);
    ::SetConsoleCtrlHandler(OnConsoleInterrupt, TRUE);
  }
  ~InterruptScope() {
    ::SetConsoleCtrlHandler(OnConsoleInterrupt, FALSE);
    interruptTarget.store(nullptr);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// Image names of the running processes, so that detections can name the
// processes they were found in even after those were terminated.
std::map<std::uint32_t, std::wstring> ProcessNames() {
  std::map<std::uint32_t, std::wstring> names;
  // Fails with INVALID_HANDLE_VALUE, like CreateFileW.
  UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    names[entry.th32ProcessID] = entry.szExeFile;
  }
  return names;
}

std::wstring LogPathOf(IExpertModule& module) {
  wchar_t buffer[kLogPathCapacity] = {};
  module.GetLogPath(buffer);
  return buffer;
}

// The run's log is complete once the log thread has closed it: until then it
// holds the file open without read sharing. Stale logs were deleted before
// the run, so whatever opens here is this run's.
std::optional<std::string> ReadFinishedLog(const std::wstring& path) {
  if (path.empty()) return std::nullopt;
  const std::uint64_t deadline = Now() + kLogWaitMs;
  for (;;) {
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      std::string bytes;
      char block[4096];
      DWORD read = 0;
      while (::ReadFile(file.get(), block, sizeof block, &read, nullptr) && read > 0) {
        bytes.append(block, read);
      }
      return bytes;
    }
    if (Now() >= deadline) return std::nullopt;
    ::Sleep(kLogPollMs);
  }
}

struct LoadedPlugin {
  UniqueLibrary library;
  IExpertModule* module = nullptr;
};

std::optional<LoadedPlugin> LoadPlugin(std::wstring& error) {
  const std::wstring folder = HostFolder();
  const std::wstring path = folder + L"WyMemScan.dll";
  if (!FileExists(path)) {
    error = L"plug-in missing: " + path + L" not found; install WyMemScan.dll beside ZqScan.exe";
    return std::nullopt;
  }
  // Full path plus the altered search order: the plug-in's own dependencies
  // resolve from its folder, never from the current directory.
  LoadedPlugin plugin;
  plugin.library.reset(::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!plugin.library) {
    const DWORD code = ::GetLastError();
    error = code == ERROR_BAD_EXE_FORMAT
                ? L"the plug-in " + path + L" is not a valid 32-bit Windows DLL (damaged, or built for another " +
                      L"processor); reinstall WyMemScan.dll beside ZqScan.exe"
                : L"cannot load the plug-in " + path + L": " + SystemErrorText(code) +
                      L"; reinstall WyMemScan.dll (a 32-bit build) beside ZqScan.exe";
    return std::nullopt;
  }
  const auto create = GetProc<CreateExpertModuleFn>(plugin.library.get(), "CreateExpertModule");
  if (create == nullptr) {
    error = path + L" is not the memory-scan plug-in (no CreateExpertModule export); reinstall it";
    return std::nullopt;
  }
  plugin.module = create(nullptr);
  if (plugin.module == nullptr) {
    error = L"the plug-in could not create its module object (out of memory?); try again";
    return std::nullopt;
  }
  return plugin;
}

void FollowRun(IExpertModule& module, const HostSink& sink, const RunSettings& settings, std::uint64_t started,
               RunResult& result) {
  const bool ticking = settings.onTick || settings.stopAfterSeconds.has_value();
  const std::uint64_t stopAt =
      settings.stopAfterSeconds ? started + std::uint64_t{*settings.stopAfterSeconds} * 1000 : 0;
  while (::WaitForSingleObject(sink.Finished(), ticking ? kTickMs : INFINITE) == WAIT_TIMEOUT) {
    const std::uint64_t now = Now();
    if (stopAt != 0 && !result.StopRequested() && now >= stopAt && !sink.HasStatus()) {
      module.Stop();
      result.stoppedBy = StopCause::StopAfter;
      if (settings.onStopAfter) settings.onStopAfter();
    }
    if (settings.onTick) settings.onTick({sink.Position(), sink.Total(), now - started});
  }
}

// Refuses a library that opened but holds no signatures: a run on it could
// only ever report "clean".
std::wstring EmptyLibraryProblem(const SignatureLibraryFacts& facts, const std::wstring& hostFolder) {
  if (!facts.opened || !facts.signatureCount || *facts.signatureCount > 0) return {};
  return L"the signature library " + LibraryPath(hostFolder) +
         L" holds no signatures, so a scan could find nothing; update or reinstall the signatures";
}

}  // namespace

RunAttempt RunScan(const RunSettings& settings) {
  RunAttempt attempt;
  std::optional<LoadedPlugin> plugin = LoadPlugin(attempt.error);
  if (!plugin) return attempt;

  HostSink sink;
  if (!sink.Ready()) {
    attempt.error = L"cannot create an event: " + SystemErrorText(::GetLastError());
    return attempt;
  }
  IExpertModule& module = *plugin->module;
  const std::wstring hostFolder = HostFolder();
  RunResult result;
  result.library = ReadSignatureLibraryFacts(hostFolder);
  attempt.error = EmptyLibraryProblem(result.library, hostFolder);
  if (!attempt.error.empty()) return attempt;
  result.logPath = LogPathOf(module);
  // The run replaces the log anyway; removing it first means that a log
  // found after the run cannot be an older run's.
  if (!result.logPath.empty()) ::DeleteFileW(result.logPath.c_str());
  // The run record is named after this process (and checked for this
  // process inside): one left by an earlier process of the same id goes
  // first, so whatever is found after the run is this run's.
  result.owner = CurrentRunOwner();
  const std::wstring recordPath = RunRecordPath(result.logPath, result.owner);
  if (!result.logPath.empty()) ::DeleteFileW(recordPath.c_str());
  result.quarantineFolder = QuarantineFolder(hostFolder);
  result.processNames = ProcessNames();

  module.SetSink(&sink);
  const std::uint64_t started = Now();
  const bool running = module.Start() != 0;
  if (!running && !sink.HasStatus()) {
    attempt.error = L"the plug-in refused to start (a previous run is still finishing); try again";
    return attempt;
  }
  if (running) {
    const InterruptTarget target{&module, &sink, &result.logPath};
    InterruptScope interrupts(target);
    FollowRun(module, sink, settings, started, result);
  }
  if (interruptStopped.load() && !result.StopRequested()) result.stoppedBy = StopCause::CtrlC;

  result.status = sink.Status();
  result.statusText = sink.StatusText();
  result.total = sink.Total();
  result.reached = sink.Reached();
  result.elapsedMs = Now() - started;
  // A stopped run's bar stays where the pass stopped, not at the total that
  // closes every run.
  if (settings.onTick) {
    settings.onTick({result.StopRequested() ? result.reached : sink.Position(), result.total, result.elapsedMs});
  }
  if (running) result.logBytes = ReadFinishedLog(result.logPath);
  // Written before the final status, so it is complete by now. It was this
  // host's input alone; what it says goes into the report, and the latest
  // record (memScan.coverage.json) stays for people.
  if (running && !result.logPath.empty()) {
    result.recordBytes = ReadWholeFile(recordPath);
    if (result.recordBytes) ::DeleteFileW(recordPath.c_str());
  }
  attempt.result = std::move(result);

  // The plug-in must stay loaded while its worker or log thread may still
  // run, and it gives no signal when the worker has left; process exit
  // unloads it safely.
  plugin->library.release();
  return attempt;
}
