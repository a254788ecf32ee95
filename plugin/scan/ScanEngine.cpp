#include "scan/ScanEngine.h"

#include "common/Paths.h"
#include "module/ModuleState.h"
#include "scan/Detections.h"

#include <new>

namespace {

bool EngineReady() noexcept {
  return dataScanModule.DataScanNewW && dataScanModule.DataScanMemoryW && dataScanModule.DataScanDelete;
}

// A 32-bit host on 64-bit Windows still scans: every process it can open is
// listed, and 64-bit ones simply fail to open. The flag is set on purpose so
// that this decision is visible in one place.
void DecideScanOnWow64(ScanContext& context) noexcept {
  BOOL wow64 = FALSE;
  if (::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64) context.scanEnabled = 1;
}

}  // namespace

std::int32_t OpenScanner(ScanContext& context) noexcept {
  if (dataScanModule.DataScanNewW == nullptr && !dataScanModule.Load(nullptr)) return 0;
  if (!EngineReady()) return 0;

  if (context.scanner != 0) {
    dataScanModule.DataScanDelete(context.scanner);
    context.scanner = 0;
  }
  try {
    const std::wstring libraryPath = ExeFolder() + L"\\zq\\Kernel\\zqdata.vlb";
    context.scanner = dataScanModule.DataScanNewW(libraryPath.c_str());
  } catch (...) {
    context.scanner = 0;
  }
  if (context.scanner == 0) return 0;

  perfMonitorModule.Load(nullptr);
  DecideScanOnWow64(context);
  return 1;
}

std::int32_t __stdcall ScanCallback(std::int32_t kind, const wchar_t* name, void* contextPointer) {
  if (kind != ZqReportDetection || name == nullptr || contextPointer == nullptr) return 0;
  auto& context = *static_cast<ScanContext*>(contextPointer);
  try {
    if (FindDetection(context, context.currentModulePath) == nullptr) {
      auto record = std::make_unique<DetectionRecord>();
      record->virusName = name;
      record->filePath = context.currentModulePath;
      record->processId = context.currentProcessId;
      context.detections.push_back(std::move(record));
    }
  } catch (...) {
    // No memory for the record: this report is lost, but the module is not
    // taken for clean unless another report of it was recorded.
    context.moduleHit |= kModuleReportLost;
    return 0;
  }
  context.moduleHit |= kModuleRecorded;
  return 1;
}
