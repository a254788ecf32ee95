// What remediation did with an infected module's file.
#pragma once

#include <cstdint>

enum RemediationOutcome : std::int32_t {
  OutcomeNone = 0,              // remediation has not run on the record
  OutcomeDeleted = 1,           // quarantined, then deleted
  OutcomeFileMissing = 3,       // the file was already gone; nothing copied
  OutcomeQuarantineFailed = 5,  // no quarantine copy; the file was kept as it was
  OutcomeDeleteFailed = 7,      // quarantined, but the file could not be deleted
};

// Cleaned means the infected file is gone. A file kept because its quarantine
// copy failed is as present as one whose deletion failed, so both count as
// not cleaned, in the final status and in the log alike.
constexpr bool IsCleanedOutcome(std::int32_t outcome) noexcept {
  return outcome == OutcomeDeleted || outcome == OutcomeFileMissing;
}
