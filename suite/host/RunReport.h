// What the host tells about a finished run: the summary for people, the JSON
// object for programs, and the exit code for both.
#pragma once

#include "ScanLogReader.h"
#include "ScanSession.h"

#include <optional>
#include <string>

struct ThreatCounts {
  std::int32_t found = 0;
  std::int32_t cleaned = 0;
};

// The "n:m" of StatusThreatsFound; empty when the text is not of that form.
std::optional<ThreatCounts> ParseThreatCounts(std::wstring_view text);

// The ExitCode (ExitCodes.h) that a run's status stands for.
int ExitCodeFor(const RunResult& run);

// "clean", "threats found 2:1", "scan failed", "engine unavailable".
std::wstring StatusInWords(const RunResult& run);

// Summary, detections and the log's lines; `log` is null when the log could
// not be read.
std::wstring FormatSummary(const RunResult& run, const ScanLogReport* log);

// One JSON object, ending with a line break.
std::wstring FormatJson(const RunResult& run, const ScanLogReport* log);

// One line for an engine that could not be opened, naming the missing file
// when one is missing below `hostFolder`.
std::wstring EngineProblem(const std::wstring& hostFolder);
