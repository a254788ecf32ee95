// One scan run through the plug-in: load WyMemScan.dll from beside the host,
// check the signature library, hand the plug-in the sink, start it, follow
// its progress and wait for its end and for its log.
#pragma once

#include "SignatureLibrary.h"

#include "RunRecord.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct RunProgress {
  std::int32_t done = 0;   // processes passed so far
  std::int32_t total = 0;  // processes listed for the run (0 until OnBegin)
  std::uint64_t elapsedMs = 0;
};

enum class StopCause { None, StopAfter, CtrlC };

struct RunResult {
  std::int32_t status = 0;   // the code OnStatus reported
  std::wstring statusText;   // "n:m" with threats, otherwise empty
  std::int32_t total = 0;    // processes listed at the start of the run
  std::int32_t reached = 0;  // processes the pass came to (below total when stopped)
  // Stop was asked for before the run ended: the pass may have left
  // processes, or modules of the last one, unscanned.
  StopCause stoppedBy = StopCause::None;
  std::uint64_t elapsedMs = 0;
  std::wstring logPath;                 // from GetLogPath; empty when unknown
  std::optional<std::string> logBytes;  // the finished log, when it could be read (for people only)
  // This host's run record (include/RunRecord.h), when the plug-in wrote one;
  // the summary and --json are built from it.
  std::optional<std::string> recordBytes;
  RunOwner owner;  // this host process, whose record is read
  SignatureLibraryFacts library;
  std::wstring quarantineFolder;                       // ends in a backslash
  std::map<std::uint32_t, std::wstring> processNames;  // image names at the start of the run

  bool StopRequested() const { return stoppedBy != StopCause::None; }
};

struct RunSettings {
  std::optional<unsigned> stopAfterSeconds;
  // Called on the host's thread every few tenths of a second while the run
  // goes; empty: nobody watches.
  std::function<void(const RunProgress&)> onTick;
  // Called on the host's thread right after --stop-after asked the plug-in
  // to stop.
  std::function<void()> onStopAfter;
};

struct RunAttempt {
  std::optional<RunResult> result;  // empty when the run could not start
  std::wstring error;               // one line: what is wrong and what to do
};

RunAttempt RunScan(const RunSettings& settings);
