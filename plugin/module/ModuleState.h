// Module-wide state: one instance per host process. Only module/ reads it;
// the layers below get what they need (entry points, wrappers, the instance
// handle) as arguments.
//
//   moduleInstance     created by the first CreateExpertModule; destroyed when
//                      the module is unloaded by FreeLibrary, forgotten (set
//                      to null) when it is unloaded at process exit.
//   moduleHandle       this module's instance handle, stored at process attach;
//                      the log's location is formed from it.
//   waitScanEvent      the named event "WaitScan", created (and reset) by each
//                      run and signalled when its scan pass has ended, for
//                      outside observers. Replaced by the next run.
//   dataScanModule     scan engine; loaded by every Start.
//   perfMonitorModule  process-status library; loaded by every Start.
//   updateModule       update component; loaded by every update check.
// The libraries of the three wrappers belong to one run: the run's worker
// thread frees them (and closes the run's scanner) once the run's log
// thread has left too, and a Start that fails frees them before it returns.
// The wrappers themselves are never destroyed, so that unloading the module
// frees nothing under the loader lock.
#pragma once

#include "win/UniqueHandle.h"
#include "dllmodule/DataScanModule.h"
#include "dllmodule/PerfMonitorModule.h"
#include "dllmodule/UpdateModule.h"

class CMemExpertModule;

extern CMemExpertModule* moduleInstance;
extern HINSTANCE moduleHandle;
extern UniqueHandle waitScanEvent;
extern ZqExpert::CDataScanModule& dataScanModule;
extern CPerfMonitorModule& perfMonitorModule;
extern ZqExpert::CUpdateModule& updateModule;
