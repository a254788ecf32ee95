/*
 * Binds the scan engine's exports. Load loads the given or default DLL and always re-resolves, so
 * a failed load leaves every pointer null. The two signature-sensitive exports are taken only
 * after the engine's version export matches.
 */
#include "dllmodule/DataScanModule.h"

#include "common/Paths.h"

namespace ZqExpert {

namespace {

bool SpeaksOurInterface(HMODULE library) noexcept {
  const auto version = GetProc<DataScanInterfaceVersionFn>(library, "DataScanInterfaceVersion");
  // An engine without the version export counts as foreign, the same as one reporting another
  // number.
  return version != nullptr && version() == kDataScanInterfaceVersion;
}

}  // namespace

std::wstring CDataScanModule::GetDefaultPath() const { return ExeFolder() + L"\\zq\\kernel\\ZQDataScan.dll"; }

bool CDataScanModule::Load(const wchar_t* path) noexcept {
  const bool loaded = LoadPathOrDefault(path);
  ResolveEntryPoints();
  return loaded;
}

void CDataScanModule::ResolveEntryPoints() noexcept {
  const HMODULE library = libraryHandle_.get();
  DataScanNewW = GetProc<DataScanNewWFn>(library, "DataScanNewW");
  DataScanDelete = GetProc<DataScanDeleteFn>(library, "DataScanDelete");
  DataScanMemoryW = GetProc<DataScanMemoryWFn>(library, "DataScanMemoryW");
  // This is checked on each resolve, since each Load may bring a different engine.
  const bool ours = SpeaksOurInterface(library);
  DataScanGetLibDate = ours ? GetProc<DataScanGetLibDateFn>(library, "DataScanGetLibDate") : nullptr;
  DataScanFileW = ours ? GetProc<DataScanFileWFn>(library, "DataScanFileW") : nullptr;
}

}  // namespace ZqExpert
