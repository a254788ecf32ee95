// What the host tells about a finished run: the summary for people, the JSON
// object for programs (documented in README.md and zqscan-result.schema.json),
// and the exit code for both.
#pragma once

#include "CoverageRecord.h"
#include "ScanLogReader.h"
#include "ScanSession.h"

#include <optional>
#include <string>
#include <vector>

// Version of the JSON document's shape; raised whenever a field changes
// meaning or disappears (new fields alone keep it).
inline constexpr int kJsonSchemaVersion = 1;

struct ThreatCounts {
  std::int32_t found = 0;
  std::int32_t cleaned = 0;
};

// The "n:m" of StatusThreatsFound; empty when the text is not of that form.
std::optional<ThreatCounts> ParseThreatCounts(std::wstring_view text);

// The run's outcome as the host reports it. A run asked to stop is
// `Stopped` whatever it found, unless the plug-in reported a failure.
enum class RunStatus { Clean, ThreatsFound, Stopped, ScanFailed, EngineUnavailable, Unknown };
RunStatus StatusOf(const RunResult& run);

// The ExitCode (ExitCodes.h) that a run stands for.
int ExitCodeFor(const RunResult& run);

// One infected file, as this run's record gives it.
struct DetectionReport {
  std::wstring virusName;
  std::wstring path;  // exact
  bool cleaned = false;
  std::vector<std::uint32_t> processIds;  // every process it was found in
  std::wstring quarantineCopy;            // copy file name in the quarantine folder; empty: none
  std::wstring sha256;                    // of the file as copied; empty: unknown
  std::string outcome;                    // the record's outcome name (include/RunRecord.h)
};
// Empty when the run has no readable record of its own.
std::vector<DetectionReport> CollectDetections(const RunResult& run);

// Summary and detections, from the run's own record; with `withLog` the
// log's lines too (the log is for people and may be another host's by now).
// `log` is null when the log could not be read.
std::wstring FormatSummary(const RunResult& run, const ScanLogReport* log, bool withLog);

// One JSON object, ending with a line break; `log` only says whether the log
// was read.
std::wstring FormatJson(const RunResult& run, const ScanLogReport* log);

// One line for an engine that could not be opened, naming the missing file
// when one is missing below `hostFolder`.
std::wstring EngineProblem(const std::wstring& hostFolder);
