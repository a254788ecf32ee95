#include "dllmodule/DataScanModule.h"

#include "common/Paths.h"

namespace ZqExpert {

std::wstring CDataScanModule::GetDefaultPath() const { return ExeFolder() + L"\\zq\\kernel\\ZQDataScan.dll"; }

bool CDataScanModule::Load(const wchar_t* path) noexcept {
  const bool loaded = LoadPathOrDefault(path);
  const HMODULE library = libraryHandle_.get();
  DataScanNewW = GetProc<DataScanNewWFn>(library, "DataScanNewW");
  DataScanDelete = GetProc<DataScanDeleteFn>(library, "DataScanDelete");
  DataScanGetLibDate = GetProc<DataScanGetLibDateFn>(library, "DataScanGetLibDate");
  DataScanFileW = GetProc<DataScanFileWFn>(library, "DataScanFileW");
  DataScanMemoryW = GetProc<DataScanMemoryWFn>(library, "DataScanMemoryW");
  return loaded;
}

}  // namespace ZqExpert
