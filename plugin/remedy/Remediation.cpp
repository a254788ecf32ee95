#include "remedy/Remediation.h"

// Remediation is not built yet: records keep OutcomeNone, which every reader
// counts as "not cleaned", and files and processes are left alone.
std::int32_t RemediateDetection(DetectionRecord* /*record*/, ScanContext& /*context*/) noexcept { return 0; }
