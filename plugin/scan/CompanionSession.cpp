/*
 * Tracks one scan pass's use of the 64-bit companion. The constructor clears the pass record, and
 * Client starts the companion at most once. Scanned and NotScanned log each 64-bit process in both
 * the pass record and the run's coverage, and the destructor stops the companion and copies its
 * stats and start flag out.
 */
#include "scan/CompanionSession.h"

#include "companion/Wow64.h"

CompanionSession::CompanionSession(CompanionPassRecord& record, ScanCoverage& coverage,
                                   const std::wstring& companionPath) noexcept
    : record_(record), coverage_(coverage), path_(companionPath) {
  // Wipes whatever an earlier pass left in the caller's record, so that the record describes this
  // pass alone.
  record_ = CompanionPassRecord{};
  record_.underWow64 = IsRunningUnderWow64();
}

CompanionSession::~CompanionSession() {
  client_.Stop();
  record_.stats = client_.Stats();
  coverage_.companionStarted = record_.started;
}

bool CompanionSession::Covers(HANDLE process) const noexcept {
  return record_.underWow64 && IsNative64BitProcess(process);
}

CompanionClient* CompanionSession::Client(CompanionSkip& reason) noexcept {
  if (!tried_) {
    tried_ = true;
    // Start runs only on the first call; later calls reuse the outcome kept in failure_ instead of
    // trying again.
    switch (client_.Start(path_)) {
      case CompanionStart::Started:
        record_.started = true;
        break;
      case CompanionStart::Missing:
        failure_ = CompanionSkip::CompanionMissing;
        break;
      case CompanionStart::NotX64Image:
        failure_ = CompanionSkip::CompanionNotX64;
        break;
      case CompanionStart::StartFailed:
        failure_ = CompanionSkip::CompanionNotStarted;
        break;
      case CompanionStart::NoAnswer:
        failure_ = CompanionSkip::CompanionNoAnswer;
        break;
    }
  }
  if (client_.Running()) return &client_;
  // A companion that started but no longer runs is reported as broken, overriding the outcome of
  // its start.
  if (record_.started) failure_ = CompanionSkip::CompanionBroken;
  reason = failure_;
  return nullptr;
}

void CompanionSession::Scanned(std::uint32_t processId) noexcept {
  ++coverage_.processesScanned;
  ++coverage_.processesScannedThroughCompanion;
  // An allocation failure only loses this list entry; the two counters above are already raised.
  try {
    record_.scanned.push_back(processId);
  } catch (...) {
  }
}

void CompanionSession::NotScanned(std::uint32_t processId, CompanionSkip reason) noexcept {
  // Every reason is counted in the companion's part; the switch then also files it under the
  // general counters, with any reason not named there counted as other bitness.
  ++coverage_.processesNotScannedThroughCompanion[static_cast<std::size_t>(reason)];
  switch (reason) {
    case CompanionSkip::Stopped:
      ++coverage_.processesNotReached;
      break;
    case CompanionSkip::ProcessGone:
      coverage_.NoteProcessSkipped(ProcessSkip::EndedDuringScan);
      break;
    case CompanionSkip::NoMemory:
      coverage_.NoteProcessSkipped(ProcessSkip::OutOfMemory);
      break;
    default:
      coverage_.NoteProcessSkipped(ProcessSkip::OtherBitness);
      break;
  }
  try {
    record_.notScanned.emplace_back(processId, reason);
  } catch (...) {
  }
}
