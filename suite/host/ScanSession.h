// One scan run through the plug-in: load WyMemScan.dll from beside the host,
// hand it the sink, start it, follow its progress and wait for its end and
// for its log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct RunProgress {
  std::int32_t done = 0;   // processes passed so far
  std::int32_t total = 0;  // processes listed for the run (0 until OnBegin)
  std::uint64_t elapsedMs = 0;
};

struct RunResult {
  std::int32_t status = 0;     // the code OnStatus reported
  std::wstring statusText;     // "n:m" with threats, otherwise empty
  std::int32_t total = 0;      // processes listed
  std::int32_t reached = 0;    // processes the pass came to (below total when stopped)
  bool stopRequested = false;  // --stop-after fired, or Ctrl+C was pressed, before the end
  bool interrupted = false;    // the stop came from Ctrl+C
  std::uint64_t elapsedMs = 0;
  std::wstring logPath;                 // from GetLogPath; empty when unknown
  std::optional<std::string> logBytes;  // the finished log, when it could be read
};

struct RunSettings {
  std::optional<unsigned> stopAfterSeconds;
  // Called on the host's thread every few tenths of a second while the run
  // goes; empty: nobody watches.
  std::function<void(const RunProgress&)> onTick;
};

struct RunAttempt {
  std::optional<RunResult> result;  // empty when the run could not start
  std::wstring error;               // one line: what is wrong and what to do
};

RunAttempt RunScan(const RunSettings& settings);
