/*
 * Keeps the pass's detection list and clean-module list; both lookups walk their list in order and
 * compare paths with only ASCII letters folded.
 */
#include "scan/Detections.h"

#include "common/Paths.h"

DetectionRecord* FindDetection(const DetectionList& detections, std::wstring_view path) noexcept {
  for (const auto& record : detections) {
    if (EqualPathsAsciiNoCase(record->filePath, path)) return record.get();
  }
  return nullptr;
}

bool IsKnownClean(const ScanContext& context, std::wstring_view path) noexcept {
  for (const auto& clean : context.cleanModules) {
    if (EqualPathsAsciiNoCase(clean, path)) return true;
  }
  return false;
}

void RememberClean(ScanContext& context, const std::wstring& path) noexcept {
  try {
    context.cleanModules.push_back(path);
  } catch (...) {
  }
}

void ClearScanLists(ScanContext& context) noexcept {
  // Swapping with empty containers frees their storage, which clear() would keep.
  std::vector<std::wstring>().swap(context.cleanModules);
  DetectionList().swap(context.detections);
  MemoryFindingList().swap(context.memoryFindings);
}
