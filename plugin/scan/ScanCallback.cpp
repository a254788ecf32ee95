#include "scan/ScanCallback.h"

#include "scan/Detections.h"

#include <new>

std::int32_t __stdcall ScanCallback(std::int32_t kind, const wchar_t* name, void* contextPointer) {
  if (kind != ZqReportDetection || name == nullptr || contextPointer == nullptr) return 0;
  auto& scan = *static_cast<ModuleScan*>(contextPointer);
  try {
    if (scan.record == nullptr) scan.record = FindDetection(scan.detections, scan.path);
    if (scan.record == nullptr) {
      auto record = std::make_unique<DetectionRecord>();
      record->virusName = name;
      record->filePath = scan.path;
      record->processId = scan.processId;
      scan.detections.push_back(std::move(record));
      scan.record = scan.detections.back().get();
    }
  } catch (...) {
    // No memory for the record: this report is lost, but the module is not
    // taken for clean unless another report of it was recorded.
    scan.hit |= kModuleReportLost;
    return 0;
  }
  scan.hit |= kModuleRecorded;
  return 1;
}
