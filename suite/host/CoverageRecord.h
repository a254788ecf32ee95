// The plug-in's record of this host's run (include/RunRecord.h), beside the
// log: how many processes and modules were scanned, and why the others were
// not, so that "clean" can be told from "little could be read"; and what was
// done with each detection. The host's summary and --json are built from it.
#pragma once

#include "RunRecord.h"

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

// One infected file as the record gives it.
struct RecordedDetection {
  std::wstring path;  // exact, as the plug-in acted on it
  std::wstring virusName;
  std::string outcome;          // the record's name, e.g. "quarantined_and_deleted"
  std::wstring quarantineCopy;  // empty: none
  std::wstring sha256;          // empty: unknown
  std::vector<std::uint32_t> processIds;
};

// Code found in a process outside the modules its loader lists.
struct RecordedMemoryFinding {
  std::uint32_t processId = 0;
  std::string kind;  // kMemoryFindingHiddenModule or kMemoryFindingInjectedCode
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint32_t protection = 0;
  std::wstring virusName;
  std::wstring path;    // a hidden module's mapped file; empty: none
  std::string outcome;  // as for a detection; a hidden module with a file has its file's
};

// The walk through the memory of the processes the plug-in read itself.
struct RegionWalkReport {
  std::uint32_t processesWalked = 0;
  std::vector<ReasonCount> processesNotWalked;  // reasons with a count above 0
  std::uint32_t extentsScanned = 0;
  std::uint64_t bytesScanned = 0;
  std::uint32_t processesOverCap = 0;  // hidden or executable memory beyond the per-process cap was left out
};

// The record's outcome counts as cleaned: the infected file, or where only
// the memory was infected the process, is gone.
bool IsCleanedOutcome(std::string_view outcome);

struct CoverageReport {
  std::string runId;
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
  std::optional<std::uint32_t> processesRunningAfterPass;
  std::vector<RecordedDetection> detections;
  std::optional<RegionWalkReport> memoryRegions;  // empty in a record of a plug-in without the walk
  std::vector<RecordedMemoryFinding> memoryFindings;
};

// The record of `owner`'s runs for a log path (same folder).
std::wstring RunRecordPath(const std::wstring& logPath, const RunOwner& owner);

// Empty when the text is not a run record, or not one of a run of `owner`.
std::optional<CoverageReport> ParseRunRecord(std::string_view json, const RunOwner& owner);

// "could not be opened" for "couldNotOpen"; an unknown code as it is.
std::wstring ReasonInWords(std::string_view reason);
