// What is done to an infected module once its process has been scanned.
#pragma once

#include "remedy/ProcessTermination.h"
#include "remedy/Quarantine.h"
#include "scan/DetectionRecord.h"

// Terminates the target's process (unless it must not be), keeps a copy of
// the record's file in `quarantine`, deletes the file and writes the record's
// outcome. True when the file is gone afterwards; false when it is still
// there or `record` is null.
bool RemediateDetection(DetectionRecord* record, const TerminationTarget& target, QuarantineStore& quarantine) noexcept;
