#include "module/ModuleState.h"

#include "win/NeverDestroyed.h"

namespace {

// A wrapper's destructor frees its library, which at unload would happen
// under the loader lock; the run's worker thread frees the libraries instead
// (CMemExpertModule), so the wrappers need no destructor.
NeverDestroyed<ZqExpert::CDataScanModule> dataScanStorage;
NeverDestroyed<CPerfMonitorModule> perfMonitorStorage;
NeverDestroyed<ZqExpert::CUpdateModule> updateStorage;

}  // namespace

CMemExpertModule* moduleInstance = nullptr;
HINSTANCE moduleHandle = nullptr;
UniqueHandle waitScanEvent;
ZqExpert::CDataScanModule& dataScanModule = dataScanStorage.object;
CPerfMonitorModule& perfMonitorModule = perfMonitorStorage.object;
ZqExpert::CUpdateModule& updateModule = updateStorage.object;
