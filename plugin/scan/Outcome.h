// What remediation did with an infected module's file.
#pragma once

#include <cstdint>

enum RemediationOutcome : std::int32_t {
  OutcomeNone = 0,              // remediation has not run on the record
  OutcomeDeleted = 1,           // quarantined, then deleted
  OutcomeFileMissing = 3,       // the file was already gone; nothing copied
  OutcomeQuarantineFailed = 5,  // no quarantine copy; the file was kept as it was
  OutcomeDeleteFailed = 7,      // quarantined, but the file could not be deleted
  // Only the module's memory was infected: its file, scanned on disk, is
  // clean and is kept as it is.
  OutcomeMemoryOnly = 9,           // and the process was ended
  OutcomeMemoryOnlyNotEnded = 11,  // but the process was spared or could not be ended
  OutcomeFileUnconfirmed = 13,     // the file could not be read to confirm it: kept as it is
};

// Cleaned means the infection is gone: the infected file, or, where only the
// memory was infected, the process that held it. A file kept because its
// quarantine copy failed is as present as one whose deletion failed, and a
// file that could not be confirmed may be infected: all count as not
// cleaned, in the final status and in the log alike.
constexpr bool IsCleanedOutcome(std::int32_t outcome) noexcept {
  return outcome == OutcomeDeleted || outcome == OutcomeFileMissing || outcome == OutcomeMemoryOnly;
}
