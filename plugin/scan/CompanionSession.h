// The 64-bit companion as one scan pass uses it: started on the first 64-bit
// process the pass meets (only when the plug-in runs under WoW64), stopped
// when the pass ends, and what it did recorded for the coverage of the run:
// which 64-bit processes were read through it, and which were not and why.
#pragma once

#include "companion/CompanionClient.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Why a 64-bit process was not scanned through the companion.
enum class CompanionSkip : std::uint8_t {
  CompanionMissing,     // no companion file
  CompanionNotX64,      // the file is not a 64-bit program
  CompanionNotStarted,  // it could not be started
  CompanionNoAnswer,    // it did not say Ready in time
  CompanionBroken,      // it stalled, broke the protocol or died during the pass
  NotOpened,            // the companion could not open or list the process
  ProcessGone,          // the process ended while it was read
  NoMemory,             // no room for an image copy
  Stopped,              // the pass was stopped during the process
  NoSystemFolder,       // the run could not tell the system folders: 64-bit system
                        // paths could not be told from their 32-bit namesakes
};

struct CompanionPassRecord {
  bool underWow64 = false;             // the pass ran on 64-bit Windows
  bool started = false;                // the companion was started (and said Ready)
  std::vector<std::uint32_t> scanned;  // 64-bit processes read through it
  std::vector<std::pair<std::uint32_t, CompanionSkip>> notScanned;
  CompanionStats stats;
};

class CompanionSession {
 public:
  // `record` is filled during the pass; `companionPath` is the program.
  CompanionSession(CompanionPassRecord& record, const std::wstring& companionPath) noexcept;
  ~CompanionSession();
  CompanionSession(const CompanionSession&) = delete;
  CompanionSession& operator=(const CompanionSession&) = delete;

  // True when `process` is one that this 32-bit plug-in cannot list itself.
  bool Covers(HANDLE process) const noexcept;
  // The running companion, started on first use; null when it is missing,
  // refused or broken (with `reason` saying why).
  CCompanionClient* Client(CompanionSkip& reason) noexcept;

  void Scanned(std::uint32_t processId) noexcept;
  void NotScanned(std::uint32_t processId, CompanionSkip reason) noexcept;

 private:
  CompanionPassRecord& record_;
  const std::wstring& path_;
  CCompanionClient client_;
  bool tried_ = false;
  CompanionSkip failure_ = CompanionSkip::CompanionMissing;
};
