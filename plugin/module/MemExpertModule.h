// CMemExpertModule: the plug-in's single module object and its run.
//
// A run: Start loads the engine and opens the scanner on the host's thread
// and starts the worker thread, which runs Run(): list the processes,
// OnBegin, start the log thread, scan every module of every process, let the
// log thread go on, write the coverage record, check for an update,
// OnProgress(total), one OnStatus. Then the worker waits for the log thread,
// closes the scanner and frees the run's libraries, so it is always the last
// of the two to leave. Both module threads hold a reference on this module
// until they have left it, so the host may unload it at any time after Stop
// or the final status.
//
// One run at a time: Start returns 0, without any notification, while the
// previous run's worker thread or log thread is still working, because a new
// run would close the scanner under a running pass and empty the detection
// list under the log writer.
#pragma once

#include "ExpertModule.h"
#include "remedy/Quarantine.h"
#include "scan/ScanContext.h"
#include "scan/ScanSettings.h"
#include "win/UniqueHandle.h"

class CMemExpertModule : public IExpertModule {
 public:
  std::int32_t Start() noexcept override;
  std::int32_t Stop() noexcept override;
  void GetLogPath(wchar_t* buffer) noexcept override;
  std::int32_t SetSink(IExpertModuleSink* sink) noexcept override;

  // Slot 4, on the worker thread: the run. Returns the scan pass's result, 0
  // when the pass was not performed.
  virtual std::int32_t Run() noexcept;
  // Slot 5, on the log thread: writes this run's log.
  virtual std::int32_t WriteLog() noexcept;

  ScanContext& Context() noexcept { return scanContext_; }
  ScanSettings& Settings() noexcept { return runSettings_; }
  // True while a started run's worker thread or log thread has not ended.
  bool RunInProgress() const noexcept;

 private:
  template <std::int32_t (CMemExpertModule::*Work)() noexcept>
  static DWORD WINAPI ModuleThreadProc(void* parameter);
  template <std::int32_t (CMemExpertModule::*Work)() noexcept>
  HANDLE StartModuleThread() noexcept;
  // The worker thread: Run(), then the end of the run.
  std::int32_t RunOnWorker() noexcept;
  void StartLogThread() noexcept;
  void ReportFinalStatus(std::int32_t passResult) noexcept;
  void WriteRunRecordOfPass() noexcept;

  UniqueHandle workerThread_;
  IExpertModuleSink* hostSink_ = nullptr;
  // What the run is given, and what its pass builds (see their headers for
  // which thread touches what).
  ScanSettings runSettings_;
  ScanContext scanContext_;
  // Copies made in this module object's life, across runs.
  QuarantineStore quarantine_;
  UniqueHandle logThread_;
  // Signalled when this run's scan pass has ended; the log thread waits on it
  // rather than on the named "WaitScan" event, which any process can signal.
  UniqueHandle passEnded_;
  // When this run began (UTC), for the run record's id.
  std::uint64_t runStarted_ = 0;
};
