#include "scan/ProcessList.h"

#include <vector>

std::uint32_t ListProcessIds(ScanContext& context, const CPerfMonitorModule& processStatus) noexcept {
  context.processCount = 0;
  context.processIds.fill(0);
  if (processStatus.EnumProcesses == nullptr) return 0;

  DWORD bytesFilled = 0;
  const DWORD capacity = static_cast<DWORD>(sizeof(std::uint32_t) * context.processIds.size());
  if (!processStatus.EnumProcesses(reinterpret_cast<DWORD*>(context.processIds.data()), capacity, &bytesFilled)) {
    return 0;
  }
  // A process-status library reporting more than it was given cannot be
  // trusted beyond the table.
  if (bytesFilled > capacity) bytesFilled = capacity;
  context.processCount = bytesFilled / sizeof(std::uint32_t);
  return context.processCount;
}

std::uint32_t CountRunningProcesses(const CPerfMonitorModule& processStatus) noexcept {
  if (processStatus.EnumProcesses == nullptr) return 0;
  try {
    for (std::size_t capacity = 2 * kMaxProcesses; capacity <= (1u << 20); capacity *= 2) {
      std::vector<DWORD> ids(capacity);
      const DWORD bytes = static_cast<DWORD>(capacity * sizeof(DWORD));
      DWORD bytesFilled = 0;
      if (!processStatus.EnumProcesses(ids.data(), bytes, &bytesFilled)) return 0;
      // A full table may have been cut: list again larger.
      if (bytesFilled < bytes) return bytesFilled / sizeof(DWORD);
    }
  } catch (...) {
  }
  return 0;
}
