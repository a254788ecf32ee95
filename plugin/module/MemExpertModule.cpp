#include "module/MemExpertModule.h"

#include "companion/Wow64.h"

#include "common/Paths.h"
#include "log/ScanLog.h"
#include "module/ModuleState.h"
#include "module/ScanBinding.h"
#include "scan/ProcessList.h"
#include "scan/RunRecordFile.h"
#include "update/UpdateCheck.h"

#include <objbase.h>

#include <algorithm>
#include <new>
#include <string>

namespace {

// What a module thread is given: the module object, and the reference on
// this module's own file that the thread holds for its lifetime.
struct ThreadStart {
  CMemExpertModule* module;
  HMODULE self;
};

}  // namespace

// Both module threads initialise COM for their lifetime: the shell functions
// that remediation and the update hooks call expect an apartment. A thread
// leaves through FreeLibraryAndExitThread, so that this module stays mapped
// until its last instruction here has run: the host may unload the module as
// soon as it has the final status, or right after Stop.
template <std::int32_t (CMemExpertModule::*Work)() noexcept>
DWORD WINAPI CMemExpertModule::ModuleThreadProc(void* parameter) {
  const ThreadStart start = *static_cast<const ThreadStart*>(parameter);
  delete static_cast<ThreadStart*>(parameter);
  ::CoInitialize(nullptr);
  (start.module->*Work)();
  ::CoUninitialize();
  ::FreeLibraryAndExitThread(start.self, 0);
}

// Starts a module thread that holds a reference on this module. The reference
// is taken here, by the starting thread, so that no moment exists in which
// the new thread runs in this module without one.
template <std::int32_t (CMemExpertModule::*Work)() noexcept>
HANDLE CMemExpertModule::StartModuleThread() noexcept {
  HMODULE self = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ModuleThreadProc<Work>),
                            &self)) {
    return nullptr;
  }
  auto* start = new (std::nothrow) ThreadStart{this, self};
  const HANDLE thread = start ? ::CreateThread(nullptr, 0, &ModuleThreadProc<Work>, start, 0, nullptr) : nullptr;
  if (thread == nullptr) {
    delete start;
    ::FreeLibrary(self);
  }
  return thread;
}

namespace {

bool ThreadStillRunning(const UniqueHandle& thread) noexcept {
  return thread && ::WaitForSingleObject(thread.get(), 0) == WAIT_TIMEOUT;
}

// The named event lets outside observers see when a run's pass has ended. It
// may already exist, signalled by an earlier run or by another process, so it
// is reset to start this run unsignalled.
void AnnounceRunStarted() noexcept {
  waitScanEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, L"WaitScan"));
  if (waitScanEvent) ::ResetEvent(waitScanEvent.get());
}

std::wstring FolderFrom(UINT(WINAPI* query)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH] = {};
  const UINT length = query(buffer, MAX_PATH);
  return (length > 0 && length < MAX_PATH) ? std::wstring(buffer, length) : std::wstring();
}

}  // namespace

// The worker leaves after the log thread, so while it runs this is decided
// by the worker alone, and the log thread's handle, which the worker sets,
// is read only once the worker has gone.
bool CMemExpertModule::RunInProgress() const noexcept {
  return ThreadStillRunning(workerThread_) || ThreadStillRunning(logThread_);
}

std::int32_t CMemExpertModule::Start() noexcept {
  if (RunInProgress()) return 0;
  if (!OpenScanner(runSettings_)) {
    if (hostSink_) hostSink_->OnStatus(StatusEngineUnavailable, nullptr);
    if (CheckForUpdate(updateModule)) LaunchUpdater();
    CloseScannerAndLibraries(runSettings_);
    return 0;
  }
  // A Stop that came before this Start belongs to the previous run; one that
  // comes from here on, even before the pass begins, stops this run.
  scanContext_.stopRequested.store(false);
  workerThread_.reset(StartModuleThread<&CMemExpertModule::RunOnWorker>());
  if (!workerThread_) {
    CloseScannerAndLibraries(runSettings_);
    // No run: the host must not wait for a final status that never comes.
    if (hostSink_) hostSink_->OnStatus(StatusScanFailed, nullptr);
    return 0;
  }
  return 1;
}

std::int32_t CMemExpertModule::Stop() noexcept {
  scanContext_.stopRequested.store(true);
  return 1;
}

void CMemExpertModule::GetLogPath(wchar_t* buffer) noexcept {
  if (buffer == nullptr) return;
  buffer[0] = L'\0';
  try {
    const std::wstring path = ModuleFolderPath(moduleHandle, L"log\\memScan.log");
    // A cut path would name another file: report none instead.
    if (path.size() < kLogPathCapacity) std::copy_n(path.c_str(), path.size() + 1, buffer);
  } catch (...) {
  }
}

std::int32_t CMemExpertModule::SetSink(IExpertModuleSink* sink) noexcept {
  hostSink_ = sink;
  return 1;
}

std::int32_t CMemExpertModule::Run() noexcept {
  FILETIME started{};
  ::GetSystemTimeAsFileTime(&started);
  runStarted_ = (static_cast<std::uint64_t>(started.dwHighDateTime) << 32) | started.dwLowDateTime;
  const std::uint32_t total = ListProcessIds(scanContext_, perfMonitorModule);
  if (hostSink_) hostSink_->OnBegin(static_cast<std::int32_t>(total));

  AnnounceRunStarted();
  passEnded_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Without the private event nothing could hold the log thread back, so it
  // is then started only once the pass is over.
  if (passEnded_) StartLogThread();

  try {
    runSettings_.systemFolder = FolderFrom(&::GetSystemDirectoryW);
    runSettings_.windowsFolder = FolderFrom(&::GetWindowsDirectoryW);
    runSettings_.companionPath = ExeFolder() + kCompanionRelativePath;
  } catch (...) {
  }

  const std::int32_t result = RunScanPass(runSettings_, scanContext_, quarantine_, hostSink_) ? 1 : 0;

  if (passEnded_) ::SetEvent(passEnded_.get());
  if (waitScanEvent) ::SetEvent(waitScanEvent.get());
  if (!passEnded_) StartLogThread();
  if (result) WriteRunRecordOfPass();

  if (CheckForUpdate(updateModule)) LaunchUpdater();
  if (hostSink_) hostSink_->OnProgress(static_cast<std::int32_t>(total));
  ReportFinalStatus(result);
  return result;
}

// The libraries are freed here rather than when the module is unloaded: at
// unload the loader lock is held, and the last run's scanner would never be
// closed, so a host that loads the plug-in again and again would keep one
// signature database per run. The log thread still lists processes with the
// process-status library, so the worker waits for it first.
std::int32_t CMemExpertModule::RunOnWorker() noexcept {
  const std::int32_t result = Run();
  if (logThread_) ::WaitForSingleObject(logThread_.get(), INFINITE);
  CloseScannerAndLibraries(runSettings_);
  return result;
}

std::int32_t CMemExpertModule::WriteLog() noexcept {
  std::wstring folder;
  try {
    folder = ModuleFolderPath(moduleHandle, L"log");
  } catch (...) {
    // No folder: the log thread still waits for the pass (WriteScanLogIn).
  }
  // Listed again once the pass has ended, after its terminations: the count
  // may differ from the total the host was given at the start.
  return WriteScanLogIn(folder, scanContext_.detections, passEnded_.get(),
                        [this] { return ListProcessIds(scanContext_, perfMonitorModule); });
}

// Written before the final status, so that a host that shows the record
// finds this run's.
void CMemExpertModule::WriteRunRecordOfPass() noexcept {
  ScanCoverage& coverage = scanContext_.coverage;
  // Resolved only for an engine of the known interface version: a foreign
  // engine's export of this name takes no argument.
  if (dataScanModule.DataScanGetLibDate)
    coverage.engineLibraryDate = dataScanModule.DataScanGetLibDate(runSettings_.scanner);
  // Counted here rather than taken from the log thread, which may be listing
  // processes into the table again by now.
  const std::uint32_t running = CountRunningProcesses(perfMonitorModule);
  // Only a full table can have left processes out.
  if (coverage.processesListed == kMaxProcesses && running > kMaxProcesses)
    coverage.processesSkipped[static_cast<std::size_t>(ProcessSkip::BeyondListLimit)] = running - kMaxProcesses;
  try {
    const RunFacts run{CurrentRunOwner(), runStarted_, running};
    WriteRunRecord(ModuleFolderPath(moduleHandle, L"log"), run, coverage, scanContext_.detections,
                   scanContext_.memoryFindings);
  } catch (...) {
  }
}

void CMemExpertModule::StartLogThread() noexcept { logThread_.reset(StartModuleThread<&CMemExpertModule::WriteLog>()); }

void CMemExpertModule::ReportFinalStatus(std::int32_t passResult) noexcept {
  if (hostSink_ == nullptr) return;
  if (passResult == 0) {
    hostSink_->OnStatus(StatusScanFailed, nullptr);
    return;
  }
  const auto& detections = scanContext_.detections;
  // Code found in memory without a file has no detection record, yet it is a
  // threat found: a run that found only such code is not clean.
  const auto& findings = scanContext_.memoryFindings;
  const auto fileless = std::count_if(findings.begin(), findings.end(),
                                      [](const MemoryFinding& finding) { return finding.record == nullptr; });
  if (detections.empty() && fileless == 0) {
    hostSink_->OnStatus(StatusClean, nullptr);
    return;
  }
  const auto cleaned = std::count_if(detections.begin(), detections.end(),
                                     [](const auto& record) { return IsCleanedOutcome(record->outcome); }) +
                       std::count_if(findings.begin(), findings.end(), [](const MemoryFinding& finding) {
                         return finding.record == nullptr && IsCleanedOutcome(finding.outcome);
                       });
  wchar_t text[128] = {};
  ::_snwprintf(text, 127, L"%d:%d", static_cast<int>(detections.size() + fileless), static_cast<int>(cleaned));
  hostSink_->OnStatus(StatusThreatsFound, text);
}
