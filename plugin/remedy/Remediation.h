// What is done to an infected module right after its scan.
#pragma once

#include "module/ScanContext.h"

// Terminates the process being scanned (unless it must not be), keeps a
// quarantine copy of the record's file, deletes the file and writes the
// record's outcome. 1 when the file is gone afterwards; 0 when it is still
// there or `record` is null.
std::int32_t RemediateDetection(DetectionRecord* record, ScanContext& context) noexcept;
