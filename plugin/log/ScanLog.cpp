#include "log/ScanLog.h"

// The log is not written yet; the thread only keeps to the run's order.
std::int32_t WriteScanLog(ScanContext& /*context*/, HANDLE passEnded) noexcept {
  if (passEnded) ::WaitForSingleObject(passEnded, INFINITE);
  return 1;
}
