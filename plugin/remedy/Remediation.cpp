#include "remedy/Remediation.h"

#include "common/Paths.h"
#include "win/UniqueHandle.h"

#include <windows.h>

namespace {

constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);

// The last failure's status as the kernel gave it: a file marked for deletion
// refuses to be opened with a status that the error code shares with plain
// access refusals.
bool LastFailureWasDeletePending() noexcept {
  using RtlGetLastNtStatusFn = LONG(NTAPI*)();
  static const auto lastStatus = GetProc<RtlGetLastNtStatusFn>(::GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus");
  return lastStatus != nullptr && lastStatus() == kStatusDeletePending;
}

// A successful delete call is not proof: on Windows it only marks a file for
// deletion (it goes when the last handle on it is closed), and a file system
// may refuse the removal after the call has reported success (Wine on an
// immutable file). The file counts as gone when its path no longer names it,
// or names a file marked for deletion.
bool FileIsGoneOrPendingDeletion(const std::wstring& filePath) noexcept {
  if (::GetFileAttributesW(filePath.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || LastFailureWasDeletePending();
  }
  UniqueFile file(::CreateFileW(filePath.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return LastFailureWasDeletePending();
  FILE_STANDARD_INFO info{};
  return ::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &info, sizeof(info)) && info.DeletePending;
}

// Deletes the file, first making a read-only file deletable. When the
// deletion fails anyway, the file gets its attributes back: it stays as it
// was found.
bool DeleteInfectedFile(const std::wstring& filePath, DWORD attributes) noexcept {
  const bool wasReadOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (wasReadOnly) ::SetFileAttributesW(filePath.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (::DeleteFileW(filePath.c_str()) && FileIsGoneOrPendingDeletion(filePath)) return true;
  if (wasReadOnly) ::SetFileAttributesW(filePath.c_str(), attributes);
  return false;
}

}  // namespace

bool RemediateDetection(DetectionRecord* record, const TerminationTarget& target, QuarantineStore& quarantine,
                        const FileScanner& engine) noexcept {
  if (record == nullptr) return false;
  const bool ended = TerminateScannedProcess(target);

  // The file steps run whatever the termination did (a protected or spared
  // process's infected file is still quarantined and its deletion tried),
  // but only on a file that is itself infected.
  std::wstring filePath;
  try {
    filePath = LongPathForm(record->filePath);
  } catch (...) {
    record->outcome = OutcomeFileUnconfirmed;
    return false;
  }
  switch (ConfirmFile(record->filePath, engine)) {
    case FileVerdict::Missing:
      record->outcome = OutcomeFileMissing;
      return true;
    case FileVerdict::Clean:
      record->outcome = ended ? OutcomeMemoryOnly : OutcomeMemoryOnlyNotEnded;
      return ended;
    case FileVerdict::Unreadable:
      record->outcome = OutcomeFileUnconfirmed;
      return false;
    case FileVerdict::Infected:
      break;
  }
  const DWORD attributes = ::GetFileAttributesW(filePath.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    const bool gone = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    record->outcome = gone ? OutcomeFileMissing : OutcomeFileUnconfirmed;
    return gone;
  }
  QuarantineCopy copy;
  if (!QuarantineFile(quarantine, record->filePath.c_str(), record->virusName.c_str(), target.processId, &copy)) {
    record->outcome = OutcomeQuarantineFailed;
    return false;
  }
  record->quarantineCopy.swap(copy.name);
  record->sha256.swap(copy.sha256);
  if (!DeleteInfectedFile(filePath, attributes)) {
    record->outcome = OutcomeDeleteFailed;
    return false;
  }
  record->outcome = OutcomeDeleted;
  return true;
}

bool RemediateMemoryFinding(MemoryFinding& finding, const TerminationTarget& target) noexcept {
  // Whether a process may be ended depends on its image: one that cannot be
  // named could be a protected one, and is left running.
  const bool ended = !target.modulePath.empty() && TerminateScannedProcess(target);
  finding.outcome = ended ? OutcomeMemoryOnly : OutcomeMemoryOnlyNotEnded;
  return ended;
}
