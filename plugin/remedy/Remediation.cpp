#include "remedy/Remediation.h"

#include <windows.h>

namespace {

// Deletes the file, first making a read-only file deletable. When the
// deletion fails anyway, the file gets its attributes back: it stays as it
// was found.
bool DeleteInfectedFile(const std::wstring& filePath, DWORD attributes) noexcept {
  const bool wasReadOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (wasReadOnly) ::SetFileAttributesW(filePath.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (::DeleteFileW(filePath.c_str())) return true;
  if (wasReadOnly) ::SetFileAttributesW(filePath.c_str(), attributes);
  return false;
}

}  // namespace

bool RemediateDetection(DetectionRecord* record, const TerminationTarget& target,
                        QuarantineStore& quarantine) noexcept {
  if (record == nullptr) return false;
  TerminateScannedProcess(target);

  // The file steps run whatever the termination did: a protected or spared
  // process's file is still quarantined and its deletion tried.
  const DWORD attributes = ::GetFileAttributesW(record->filePath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    record->outcome = OutcomeFileMissing;
    return true;
  }
  if (!QuarantineFile(quarantine, record->filePath.c_str(), record->virusName.c_str())) {
    record->outcome = OutcomeQuarantineFailed;
    return false;
  }
  if (!DeleteInfectedFile(record->filePath, attributes)) {
    record->outcome = OutcomeDeleteFailed;
    return false;
  }
  record->outcome = OutcomeDeleted;
  return true;
}
