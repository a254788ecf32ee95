// The plug-in's coverage record of a run, "log\memScan.coverage.json" beside
// the log: how many processes and modules were scanned, and why the others
// were not. The host shows it so that "clean" can be told from "little could
// be read".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ReasonCount {
  std::string reason;  // the record's code, e.g. "couldNotOpen"
  std::uint32_t count = 0;
};

// A module whose own process reported another file or size for it than the
// kernel mapped: a sign of tampering.
struct RewrittenLoaderData {
  std::uint32_t processId = 0;
  std::wstring loaderPath;  // what the process's loader list says
  std::wstring kernelPath;  // the file that was mapped, scanned and acted on
};

struct CoverageReport {
  std::uint32_t processesListed = 0;
  std::uint32_t processesScanned = 0;
  std::vector<ReasonCount> processesSkipped;  // reasons with a count above 0
  std::uint32_t processesNotReachedAfterStop = 0;
  std::uint32_t modulesScanned = 0;
  std::uint32_t modulesNotReadable = 0;
  std::vector<ReasonCount> modulesNotReadableByReason;  // reasons with a count above 0
  std::uint32_t distinctFilesScanned = 0;
  std::uint32_t loaderDataRewritten = 0;                 // all of them
  std::vector<RewrittenLoaderData> rewrittenLoaderData;  // the record's list
};

// The record's path for a log path (same folder).
std::wstring CoverageRecordPath(const std::wstring& logPath);

// Empty when the text is not a coverage record.
std::optional<CoverageReport> ParseCoverageRecord(std::string_view json);

// "could not be opened" for "couldNotOpen"; an unknown code as it is.
std::wstring ReasonInWords(std::string_view reason);
