// The 64-bit companion as one scan pass uses it: started on the first 64-bit
// process the pass meets (only when the plug-in runs under WoW64), stopped
// when the pass ends, and what it did recorded: which 64-bit processes were
// read through it and which were not and why, by process id in the pass's
// record and counted in the run's coverage record.
#pragma once

#include "companion/CompanionClient.h"
#include "scan/Coverage.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct CompanionPassRecord {
  bool underWow64 = false;             // the pass ran on 64-bit Windows
  bool started = false;                // the companion was started (and said Ready)
  std::vector<std::uint32_t> scanned;  // 64-bit processes read through it
  std::vector<std::pair<std::uint32_t, CompanionSkip>> notScanned;
  CompanionStats stats;
};

class CompanionSession {
 public:
  // `record` and `coverage` are filled during the pass; `companionPath` is
  // the program.
  CompanionSession(CompanionPassRecord& record, ScanCoverage& coverage, const std::wstring& companionPath) noexcept;
  ~CompanionSession();
  CompanionSession(const CompanionSession&) = delete;
  CompanionSession& operator=(const CompanionSession&) = delete;

  // True when `process` is one that this 32-bit plug-in cannot list itself.
  bool Covers(HANDLE process) const noexcept;
  // The running companion, started on first use; null when it is missing,
  // refused or broken (with `reason` saying why).
  CompanionClient* Client(CompanionSkip& reason) noexcept;

  // A 64-bit process read whole through the companion: scanned.
  void Scanned(std::uint32_t processId) noexcept;
  // A 64-bit process not read, or not to its end: counted under the reason
  // in the companion's part of the coverage, and in the general part as a
  // process of the other bitness (ended, out of memory, or not reached after
  // a stop, when that is why).
  void NotScanned(std::uint32_t processId, CompanionSkip reason) noexcept;

 private:
  CompanionPassRecord& record_;
  ScanCoverage& coverage_;
  const std::wstring& path_;
  CompanionClient client_;
  bool tried_ = false;
  CompanionSkip failure_ = CompanionSkip::CompanionMissing;
};
