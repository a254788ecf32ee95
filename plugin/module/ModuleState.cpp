#include "module/ModuleState.h"

CMemExpertModule* moduleInstance = nullptr;
HINSTANCE moduleHandle = nullptr;
UniqueHandle waitScanEvent;
ZqExpert::CDataScanModule dataScanModule;
CPerfMonitorModule perfMonitorModule;
ZqExpert::CUpdateModule updateModule;
