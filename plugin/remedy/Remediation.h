// What is done to an infected module once its process has been scanned.
#pragma once

#include "remedy/FileConfirmation.h"
#include "remedy/ProcessTermination.h"
#include "remedy/Quarantine.h"
#include "scan/DetectionRecord.h"

// Terminates the target's process (unless it must not be), then acts on the
// record's file only when `engine` finds the file itself infected: keeps a
// copy in `quarantine`, deletes the file. A clean file is kept and the
// outcome says the infection was in memory only; a file that cannot be read
// is kept too. Writes the record's outcome. True when the outcome counts as
// cleaned; false otherwise or when `record` is null.
bool RemediateDetection(DetectionRecord* record, const TerminationTarget& target, QuarantineStore& quarantine,
                        const FileScanner& engine) noexcept;

// Code found in memory without a file: terminates the target's process
// (unless it must not be; `target.modulePath` is the process's own image,
// and an empty one spares it) and touches nothing on disk. The finding's outcome
// says whether the process ended. True when it did.
bool RemediateMemoryFinding(MemoryFinding& finding, const TerminationTarget& target) noexcept;
