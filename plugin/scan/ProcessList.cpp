#include "scan/ProcessList.h"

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
