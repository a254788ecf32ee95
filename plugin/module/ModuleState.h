// Module-wide state: one instance per host process. Only module/ reads it;
// the layers below get what they need (entry points, wrappers, the instance
// handle) as arguments.
//
//   moduleInstance     created by the first CreateExpertModule, never destroyed;
//                      forgotten (set to null) when the module is unloaded.
//   moduleHandle       this module's instance handle, stored at process attach;
//                      the log's location is formed from it.
//   waitScanEvent      the named event "WaitScan", created (and reset) by each
//                      run and signalled when its scan pass has ended, for
//                      outside observers. Replaced by the next run.
//   dataScanModule     scan engine; loaded by the first successful Start.
//   perfMonitorModule  process-status library; loaded by every Start.
//   updateModule       update component; loaded by every update check.
// The three wrappers are defined in this order in one translation unit, so
// unloading tears them down in the reverse order: update component,
// process-status library, scan engine.
#pragma once

#include "win/UniqueHandle.h"
#include "dllmodule/DataScanModule.h"
#include "dllmodule/PerfMonitorModule.h"
#include "dllmodule/UpdateModule.h"

class CMemExpertModule;

extern CMemExpertModule* moduleInstance;
extern HINSTANCE moduleHandle;
extern UniqueHandle waitScanEvent;
extern ZqExpert::CDataScanModule dataScanModule;
extern CPerfMonitorModule perfMonitorModule;
extern ZqExpert::CUpdateModule updateModule;
