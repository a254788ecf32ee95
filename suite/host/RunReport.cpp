/*
 * Turns a finished scan run into its summary text, its --json document and its exit code. All
 * three are fed by the run's status code, its "found:cleaned" status text and its optional run
 * record. Each caller that needs the record parses it afresh. The counts come from the status text
 * and fall back to the record's detections. A stop request turns a clean or threats-found status
 * into Stopped. FormatSummary assembles its blocks in a set order: result, processes, coverage,
 * signatures, elapsed, detections, memory findings, then the log. FormatJson writes every key of
 * one object whether or not a record exists.
 */
#include "RunReport.h"

#include "CoverageRecord.h"
#include "ExitCodes.h"
#include "HostPaths.h"
#include "QuarantineStore.h"

#include "ExpertModule.h"
#include "record/JsonWriter.h"
#include "record/TextConversion.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <set>

namespace {

// Accepts 1 to 9 decimal digits and nothing else, so the value stays below 1,000,000,000 and fits
// an int32; "007" reads as 7, while "", "-1" or "1234567890" give no value.
std::optional<std::int32_t> ParseCount(std::wstring_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int32_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + (c - L'0');
  }
  return value;
}

std::optional<CoverageReport> RecordOf(const RunResult& run) {
  // Parses the record bytes on every call; a run without bytes, or bytes the parser does not
  // accept for this owner, gives no record.
  return run.recordBytes ? ParseRunRecord(*run.recordBytes, run.owner) : std::nullopt;
}

// Counts from the status text; the record's detections when the text is
// unusable.
ThreatCounts CountsOf(const RunResult& run, const std::vector<DetectionReport>& detections) {
  // The status text wins when it parses; otherwise three detections of which one was cleaned give
  // found 3, cleaned 1.
  if (auto counts = ParseThreatCounts(run.statusText)) return *counts;
  ThreatCounts counts;
  counts.found = static_cast<std::int32_t>(detections.size());
  for (const DetectionReport& detection : detections) counts.cleaned += detection.cleaned ? 1 : 0;
  return counts;
}

// Never negative, whatever the counts say.
std::uint32_t LeftOf(const ThreatCounts& counts) {
  // Found 2, cleaned 5 gives 0 rather than a wrapped unsigned value; found 5, cleaned 2 gives 3.
  return counts.found > counts.cleaned ? static_cast<std::uint32_t>(counts.found - counts.cleaned) : 0;
}

const wchar_t* StatusName(RunStatus status) {
  switch (status) {
    case RunStatus::Clean:
      return L"clean";
    case RunStatus::ThreatsFound:
      return L"threats_found";
    case RunStatus::Stopped:
      return L"stopped";
    case RunStatus::ScanFailed:
      return L"scan_failed";
    case RunStatus::EngineUnavailable:
      return L"engine_unavailable";
    // Any status outside the five named ones, Unknown included, reads "unknown".
    default:
      return L"unknown";
  }
}

const wchar_t* StopCauseName(StopCause cause) {
  switch (cause) {
    case StopCause::StopAfter:
      return L"--stop-after";
    case StopCause::CtrlC:
      return L"Ctrl+C";
    default:
      // No stop cause, or any other, gives an empty name.
      return L"";
  }
}

// The --json outcome for the record's: the three ways a file stays in place
// without a copy (no copy could be made, the file could not be confirmed,
// remediation never ran) and a spared process all read "not_quarantined".
const wchar_t* JsonOutcome(std::string_view outcome) {
  if (outcome == kOutcomeQuarantinedAndDeleted) return L"quarantined_and_deleted";
  if (outcome == kOutcomeAlreadyGone) return L"already_gone";
  if (outcome == kOutcomeQuarantinedNotDeleted) return L"quarantined_not_deleted";
  if (outcome == kOutcomeMemoryOnly) return L"memory_only";
  // Any outcome string not matched above, known or not, also lands here.
  return L"not_quarantined";
}

const wchar_t* OutcomeInWords(std::string_view outcome) {
  if (outcome == kOutcomeMemoryOnly)
    return L"only the memory was infected: the process was ended, the file is clean and was kept";
  if (outcome == kOutcomeMemoryOnlyProcessKept)
    return L"only the memory was infected, but the process could NOT be ended; the file is clean and was kept";
  if (outcome == kOutcomeQuarantinedAndDeleted) return L"quarantined, then deleted";
  if (outcome == kOutcomeAlreadyGone) return L"file already gone, nothing to quarantine";
  if (outcome == kOutcomeQuarantinedNotDeleted) return L"quarantined, but the file could NOT be deleted";
  if (outcome == kOutcomeFileUnconfirmed) return L"the file could NOT be read to confirm it; it was left in place";
  // The fallback for every other outcome, including an unrecognised one.
  return L"NOT quarantined, the file was left in place";
}

std::wstring ProcessName(const RunResult& run, std::uint32_t pid) {
  const auto found = run.processNames.find(pid);
  // A pid with no recorded name gives an empty string, and the text callers then leave the name
  // out.
  return found == run.processNames.end() ? std::wstring{} : found->second;
}

void JsonDetection(JsonWriter& json, const RunResult& run, const DetectionReport& detection) {
  json.BeginObject();
  json.Key("virusName").String(detection.virusName);
  json.Key("path").String(detection.path);
  json.Key("cleaned").Bool(detection.cleaned);
  json.Key("outcome").String(JsonOutcome(detection.outcome));
  json.Key("processes").BeginArray();
  for (const std::uint32_t pid : detection.processIds) {
    json.BeginObject().Key("pid").Count(pid).Key("name").StringOrNull(ProcessName(run, pid)).EndObject();
  }
  json.EndArray();
  json.Key("quarantineCopy").StringOrNull(detection.quarantineCopy);
  json.Key("sha256").StringOrNull(detection.sha256);
  json.EndObject();
}

std::wstring ElapsedSeconds(std::uint64_t elapsedMs) {
  wchar_t text[32];
  // Whole seconds plus one truncated tenth: 12345 ms gives 12 and 123 % 10 = 3, so "12.3 s"; 999
  // ms gives "0.9 s".
  std::swprintf(text, 32, L"%llu.%llu s", elapsedMs / 1000, elapsedMs / 100 % 10);
  return text;
}

std::size_t InfectedProcessCount(const std::vector<DetectionReport>& detections,
                                 const std::optional<CoverageReport>& record) {
  // A set, so a pid named by several detections and memory findings counts once: pids 400, 400 and
  // 512 give 2.
  std::set<std::uint32_t> processes;
  for (const DetectionReport& detection : detections)
    processes.insert(detection.processIds.begin(), detection.processIds.end());
  if (record) {
    for (const RecordedMemoryFinding& finding : record->memoryFindings) processes.insert(finding.processId);
  }
  return processes.size();
}

std::wstring Hex(std::uint64_t value) {
  wchar_t text[24];
  // For example 4096 gives "0x1000".
  std::swprintf(text, 24, L"0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool IsHiddenModule(const RecordedMemoryFinding& finding) { return finding.kind == kMemoryFindingHiddenModule; }

// Code without a file has only its process acted on; a hidden module with a
// file has its file's outcome.
std::wstring MemoryOutcomeInWords(const RecordedMemoryFinding& finding) {
  if (!finding.path.empty()) return std::wstring(L"its file: ") + OutcomeInWords(finding.outcome);
  if (finding.outcome == kOutcomeMemoryOnly) return L"the process was ended; nothing on disk was touched";
  if (finding.outcome == kOutcomeMemoryOnlyProcessKept) {
    return L"the process could NOT be ended (protected, critical or this host); nothing on disk was touched";
  }
  // Any other outcome of a fileless finding, an unrecognised one included, reads as not
  // remediated.
  return L"NOT remediated";
}

std::wstring MemoryFindingBlock(const RunResult& run, const RecordedMemoryFinding& finding) {
  // Every kind other than a hidden module is worded as injected code; base and protection are
  // shown in hex, size in decimal.
  std::wstring text = L"  " + finding.virusName + L"  " +
                      (IsHiddenModule(finding) ? L"hidden module" : L"injected code") + L" at " + Hex(finding.base) +
                      L" (" + std::to_wstring(finding.size) + L" bytes, protection " + Hex(finding.protection) + L")\n";
  // Only a finding mapped from a file gets this line.
  if (!finding.path.empty()) text += L"      mapped from " + finding.path + L"\n";
  const std::wstring name = ProcessName(run, finding.processId);
  text +=
      L"      in process " + std::to_wstring(finding.processId) + (name.empty() ? L"" : L" (" + name + L")") + L"\n";
  return text + L"      " + MemoryOutcomeInWords(finding) + L"\n";
}

void JsonMemoryFinding(JsonWriter& json, const RunResult& run, const RecordedMemoryFinding& finding) {
  json.BeginObject();
  json.Key("virusName").String(finding.virusName);
  json.Key("kind").Utf8(finding.kind);
  json.Key("pid").Count(finding.processId);
  json.Key("processName").StringOrNull(ProcessName(run, finding.processId));
  json.Key("base").Count(finding.base).Key("size").Count(finding.size);
  json.Key("protection").Count(finding.protection);
  json.Key("path").StringOrNull(finding.path);
  // The cleaned flag is derived from the outcome string; the finding stores no flag of its own.
  json.Key("cleaned").Bool(IsCleanedOutcome(finding.outcome));
  json.Key("outcome").String(JsonOutcome(finding.outcome));
  json.EndObject();
}

std::wstring DetectionBlock(const RunResult& run, const DetectionReport& detection) {
  std::wstring text = L"  " + detection.virusName + L"  " + detection.path + L"\n";
  if (!detection.processIds.empty()) {
    text += L"      found in process";
    // One pid gives "found in process 400", several give "found in processes 400, 512".
    text += detection.processIds.size() > 1 ? L"es " : L" ";
    for (std::size_t i = 0; i < detection.processIds.size(); ++i) {
      if (i != 0) text += L", ";
      const std::uint32_t pid = detection.processIds[i];
      const std::wstring name = ProcessName(run, pid);
      text += std::to_wstring(pid) + (name.empty() ? L"" : L" (" + name + L")");
    }
    text += L"\n";
  }
  text += std::wstring(L"      ") + OutcomeInWords(detection.outcome);
  // The record holds only the copy's name; the run's quarantine folder is put in front to show
  // where the copy lies.
  if (!detection.quarantineCopy.empty()) text += L"; copy " + run.quarantineFolder + detection.quarantineCopy;
  return text + L"\n";
}

std::wstring SignatureLine(const SignatureLibraryFacts& library) {
  if (!library.opened) return L"Signatures: library could not be opened by the host\n";
  std::wstring text = L"Signatures: ";
  // An engine that reports no count leaves the optional empty, and the line says the count is
  // unknown.
  text += library.signatureCount ? std::to_wstring(*library.signatureCount) : L"count unknown (older engine)";
  const std::wstring date = FormatLibraryDate(library.libraryDate);
  // An empty formatted date leaves the date out of the line.
  if (!date.empty()) text += L", library of " + date;
  return text + L"\n";
}

std::wstring ProcessesLine(const RunResult& run, const std::optional<CoverageReport>& record) {
  std::wstring text = L"Processes: " + std::to_wstring(run.total) + L" listed at the start; ";
  // Only a stop request produces the reached wording; 120 listed and 80 reached add ", 40 not
  // scanned".
  if (run.StopRequested()) {
    text += L"the scan reached " + std::to_wstring(run.reached) + L" of them before it stopped";
    if (run.reached < run.total) text += L", " + std::to_wstring(run.total - run.reached) + L" not scanned";
  } else {
    text += L"the scan passed all of them";
  }
  if (record && record->processesRunningAfterPass) {
    // The count of processes still running after the pass goes on an indented continuation line.
    text += L".\n           " + std::to_wstring(*record->processesRunningAfterPass) + L" were still running afterwards";
  }
  return text + L"\n";
}

std::wstring ReasonList(const std::vector<ReasonCount>& reasons) {
  std::wstring text;
  for (const ReasonCount& reason : reasons) {
    // Joins the counts with commas in record order, each followed by the words for its reason.
    text += (text.empty() ? L"" : L", ") + std::to_wstring(reason.count) + L" " + ReasonInWords(reason.reason);
  }
  return text;
}

// Listed processes that the run could not scan, by the coverage record: a
// process that ended during the scan is not among them (there was nothing
// left to scan), nor is one when the run wrote no record.
std::uint32_t ProcessesLeftUnscanned(const RunResult& run) {
  const auto coverage = RecordOf(run);
  if (!coverage) return 0;
  std::uint32_t unscanned = 0;
  for (const ReasonCount& reason : coverage->processesSkipped) {
    // Every skip reason except endedDuringScan counts: 3 skips for another reason and 2
    // endedDuringScan give 3.
    if (reason.reason != "endedDuringScan") unscanned += reason.count;
  }
  return unscanned;
}

// The memory beyond the module lists, of the processes the plug-in read
// itself.
std::wstring MemoryWalkLine(const RegionWalkReport& regions) {
  // Starts with a newline and an indent, so it continues the Scanned block under its label.
  std::wstring text = L"\n         memory beyond the module lists: " + std::to_wstring(regions.processesWalked) +
                      L" processes walked, " + std::to_wstring(regions.extentsScanned) +
                      L" hidden or executable extents (" + std::to_wstring(regions.bytesScanned) + L" bytes) scanned";
  if (!regions.processesNotWalked.empty()) text += L"; not walked: " + ReasonList(regions.processesNotWalked);
  if (regions.processesOverCap > 0) {
    text +=
        L"; " + std::to_wstring(regions.processesOverCap) + L" process(es) over the per-process cap, partly unscanned";
  }
  return text;
}

// The plug-in's own account of what it could scan.
std::wstring CoverageLines(const CoverageReport& coverage) {
  // The min keeps this from wrapping when scanned exceeds listed: 12 of 10 gives 0, and 7 of 10
  // gives 3.
  const std::uint32_t notScanned =
      coverage.processesListed - std::min(coverage.processesScanned, coverage.processesListed);
  std::wstring text = L"Scanned: " + std::to_wstring(coverage.processesScanned) + L" of " +
                      std::to_wstring(coverage.processesListed) + L" listed processes";
  if (notScanned > 0) {
    text += L"; not scanned: ";
    std::wstring reasons = ReasonList(coverage.processesSkipped);
    // Processes cut off by a stop are a separate count, appended after the record's reasons.
    if (coverage.processesNotReachedAfterStop > 0) {
      reasons += (reasons.empty() ? L"" : L", ") + std::to_wstring(coverage.processesNotReachedAfterStop) +
                 L" not reached before the stop";
    }
    // When there are no reasons at all, the bare count stands in, as in "not scanned: 3".
    text += reasons.empty() ? std::to_wstring(notScanned) : reasons;
  }
  text += L"\n         " + std::to_wstring(coverage.modulesScanned) + L" module images (" +
          std::to_wstring(coverage.distinctFilesScanned) + L" distinct files)";
  // Shown only when at least one module image could not be read, with its reasons in parentheses.
  if (coverage.modulesNotReadable > 0) {
    text += L"; not readable: " + std::to_wstring(coverage.modulesNotReadable) + L" (" +
            ReasonList(coverage.modulesNotReadableByReason) + L")";
  }
  // The kernel's file was scanned and acted on; the process's own claim is
  // shown because rewriting it is itself a sign of tampering.
  if (coverage.loaderDataRewritten > 0) {
    text += L"\n         loader data rewritten: " + std::to_wstring(coverage.loaderDataRewritten) + L" module(s)";
    for (const RewrittenLoaderData& entry : coverage.rewrittenLoaderData) {
      text += L"\n           process " + std::to_wstring(entry.processId) + L": listed as " + entry.loaderPath +
              L", mapped from " + entry.kernelPath;
    }
  }
  // Appended only when the record carries a region walk.
  if (coverage.memoryRegions) text += MemoryWalkLine(*coverage.memoryRegions);
  return text + L"\n";
}

void JsonReasons(JsonWriter& json, const std::vector<ReasonCount>& reasons) {
  json.BeginObject();
  // Each reason becomes its own key with its count; an empty list gives an object with no keys.
  for (const ReasonCount& reason : reasons) json.Key(reason.reason).Count(reason.count);
  json.EndObject();
}

void JsonRewritten(JsonWriter& json, const CoverageReport& coverage) {
  // Writes an object with the count and a modules array of pid, loaderPath and kernelPath objects.
  json.BeginObject().Key("count").Count(coverage.loaderDataRewritten).Key("modules").BeginArray();
  for (const RewrittenLoaderData& entry : coverage.rewrittenLoaderData) {
    json.BeginObject().Key("pid").Count(entry.processId);
    json.Key("loaderPath").String(entry.loaderPath).Key("kernelPath").String(entry.kernelPath).EndObject();
  }
  json.EndArray().EndObject();
}

void JsonCoverage(JsonWriter& json, const std::optional<CoverageReport>& coverage) {
  if (!coverage) {
    // Without a record the coverage value is null, not an empty object.
    json.Null();
    return;
  }
  json.BeginObject();
  json.Key("processesListed").Count(coverage->processesListed);
  json.Key("processesScanned").Count(coverage->processesScanned);
  json.Key("processesNotScanned");
  JsonReasons(json, coverage->processesSkipped);
  json.Key("processesNotReachedAfterStop").Count(coverage->processesNotReachedAfterStop);
  json.Key("modulesScanned").Count(coverage->modulesScanned);
  json.Key("modulesNotReadable").Count(coverage->modulesNotReadable);
  json.Key("modulesNotReadableByReason");
  JsonReasons(json, coverage->modulesNotReadableByReason);
  json.Key("distinctFilesScanned").Count(coverage->distinctFilesScanned);
  json.Key("loaderDataRewritten");
  JsonRewritten(json, *coverage);
  json.Key("memoryRegions");
  // The region walk is optional in the record and is written as null when absent.
  if (const auto& regions = coverage->memoryRegions) {
    json.BeginObject();
    json.Key("processesWalked").Count(regions->processesWalked);
    json.Key("processesNotWalked");
    JsonReasons(json, regions->processesNotWalked);
    json.Key("extentsScanned").Count(regions->extentsScanned);
    json.Key("bytesScanned").Count(regions->bytesScanned);
    json.Key("processesOverCap").Count(regions->processesOverCap);
    json.EndObject();
  } else {
    json.Null();
  }
  json.EndObject();
}

void JsonProcesses(JsonWriter& json, const RunResult& run, const std::optional<CoverageReport>& record) {
  json.BeginObject();
  // run.total and run.reached are signed, so negatives are clamped to 0 before the unsigned Count;
  // notReached is 0 when reached exceeds total, and 80 of 120 gives 40.
  json.Key("listed").Count(static_cast<std::uint32_t>(std::max(run.total, 0)));
  json.Key("reached").Count(static_cast<std::uint32_t>(std::max(run.reached, 0)));
  json.Key("notReached").Count(static_cast<std::uint32_t>(std::max(run.total - run.reached, 0)));
  json.Key("runningAfter");
  if (record && record->processesRunningAfterPass) {
    json.Count(*record->processesRunningAfterPass);
  } else {
    json.Null();
  }
  json.EndObject();
}

std::wstring ResultLine(const RunResult& run, RunStatus status, const ThreatCounts& counts, std::size_t processes) {
  std::wstring text = L"Result: ";
  // Plurals follow the counts: 1 gives "1 infected file", 2 gives "2 infected files", and the
  // process count is handled the same way.
  const std::wstring threats = std::to_wstring(counts.found) + L" infected file" + (counts.found == 1 ? L"" : L"s") +
                               L" in " + std::to_wstring(processes) + L" process" + (processes == 1 ? L"" : L"es") +
                               L"; " + std::to_wstring(counts.cleaned) + L" cleaned, " +
                               std::to_wstring(LeftOf(counts)) + L" left";
  switch (status) {
    case RunStatus::Clean:
      return text + L"clean: no threat found in any listed process\n";
    case RunStatus::ThreatsFound:
      return text + L"threats found: " + threats + L"\n";
    case RunStatus::Stopped:
      text += L"STOPPED by " + std::wstring(StopCauseName(run.stoppedBy)) + L" after " + std::to_wstring(run.reached) +
              L" of " + std::to_wstring(run.total) + L" processes: not a clean result, the rest was not scanned\n";
      // A stopped run lists what it found before the stop only when something was found.
      if (counts.found > 0) text += L"Found before the stop: " + threats + L"\n";
      return text;
    case RunStatus::ScanFailed:
      return text + L"scan failed\n";
    case RunStatus::EngineUnavailable:
      return text + L"engine unavailable: nothing was scanned\n";
    default:
      // An Unknown status shows the run's raw status code.
      return text + L"unknown status " + std::to_wstring(run.status) + L"\n";
  }
}

}  // namespace

std::optional<ThreatCounts> ParseThreatCounts(std::wstring_view text) {
  // Expects "found:cleaned": "3:1" gives found 3, cleaned 1. No colon, an empty side, a non-digit,
  // or "1:3" (more cleaned than found) give no value.
  const std::size_t colon = text.find(L':');
  if (colon == std::wstring_view::npos) return std::nullopt;
  const auto found = ParseCount(text.substr(0, colon));
  const auto cleaned = ParseCount(text.substr(colon + 1));
  if (!found || !cleaned || *cleaned > *found) return std::nullopt;
  return ThreatCounts{*found, *cleaned};
}

RunStatus StatusOf(const RunResult& run) {
  switch (run.status) {
    case StatusClean:
      // A clean or threats-found code with a stop requested counts as Stopped, since the rest was
      // not scanned.
      return run.StopRequested() ? RunStatus::Stopped : RunStatus::Clean;
    case StatusThreatsFound:
      return run.StopRequested() ? RunStatus::Stopped : RunStatus::ThreatsFound;
    case StatusScanFailed:
      return RunStatus::ScanFailed;
    case StatusEngineUnavailable:
      return RunStatus::EngineUnavailable;
    // Any code outside the four known ones is Unknown, which ExitCodeFor maps to failure.
    default:
      return RunStatus::Unknown;
  }
}

int ExitCodeFor(const RunResult& run) {
  switch (StatusOf(run)) {
    case RunStatus::Clean:
      // A clean run gets ExitClean only when the record shows no process skipped for a reason
      // other than ending during the scan; without a record, nothing counts as unscanned.
      return ProcessesLeftUnscanned(run) > 0 ? ExitIncomplete : ExitClean;
    case RunStatus::ThreatsFound: {
      const auto counts = ParseThreatCounts(run.statusText);
      // Unreadable counts: assume the worst, something was left.
      if (!counts || counts->found != counts->cleaned) return ExitThreatsLeft;
      // "2:2" with no unscanned process gives ExitAllCleaned; "2:1" has already returned
      // ExitThreatsLeft before coverage is looked at.
      return ProcessesLeftUnscanned(run) > 0 ? ExitIncomplete : ExitAllCleaned;
    }
    case RunStatus::Stopped:
      // Stopped wins over any threats found before the stop.
      return ExitStopped;
    default:
      return ExitFailure;
  }
}

std::vector<DetectionReport> CollectDetections(const RunResult& run) {
  std::vector<DetectionReport> detections;
  const auto record = RecordOf(run);
  // No record gives an empty list, even when the status text reports threats.
  if (!record) return detections;
  for (const RecordedDetection& recorded : record->detections) {
    DetectionReport detection;
    detection.virusName = recorded.virusName;
    detection.path = recorded.path;
    // The cleaned flag is derived from the outcome string by IsCleanedOutcome.
    detection.cleaned = IsCleanedOutcome(recorded.outcome);
    detection.processIds = recorded.processIds;
    detection.quarantineCopy = recorded.quarantineCopy;
    detection.sha256 = recorded.sha256;
    detection.outcome = recorded.outcome;
    detections.push_back(std::move(detection));
  }
  return detections;
}

std::wstring FormatSummary(const RunResult& run, const ScanLogReport* log, bool withLog) {
  const RunStatus status = StatusOf(run);
  const std::optional<CoverageReport> record = RecordOf(run);
  const std::vector<DetectionReport> detections = CollectDetections(run);
  const ThreatCounts counts = CountsOf(run, detections);
  std::wstring text = ResultLine(run, status, counts, InfectedProcessCount(detections, record));
  // For an unavailable engine only the result line is returned.
  if (status == RunStatus::EngineUnavailable) return text;
  text += ProcessesLine(run, record);
  if (record) {
    text += CoverageLines(*record);
  } else if (run.recordBytes) {
    text += L"Run record: unreadable or of another run; coverage and detections unknown\n";
  } else {
    text += L"Run record: none was written; coverage and detections unknown\n";
  }
  text += SignatureLine(run.library);
  text += L"Elapsed: " + ElapsedSeconds(run.elapsedMs) + L"\n";
  if (!detections.empty()) {
    text += L"Detections:\n";
    for (const DetectionReport& detection : detections) text += DetectionBlock(run, detection);
  }
  if (record && !record->memoryFindings.empty()) {
    text += L"Found in memory outside the module lists:\n";
    for (const RecordedMemoryFinding& finding : record->memoryFindings) text += MemoryFindingBlock(run, finding);
  }
  if (log == nullptr) {
    // A null log means it could not be read; the summary still ends with its path.
    return text + L"Log " + run.logPath + L" could not be read (not written, or still open after 5 s)\n";
  }
  if (!withLog) return text + L"Log: " + run.logPath + L" (--verbose shows it here)\n";
  text += L"Log " + run.logPath + L":\n";
  // Each log line is indented behind a bar so it stands apart from the summary.
  for (const std::wstring& line : log->lines) text += L"  | " + line + L"\n";
  return text;
}

std::wstring FormatJson(const RunResult& run, const ScanLogReport* log) {
  const RunStatus status = StatusOf(run);
  const std::optional<CoverageReport> record = RecordOf(run);
  const std::vector<DetectionReport> detections = CollectDetections(run);
  // Counts are written only for a threats-found status code, stopped or not; every other code
  // writes found, cleaned and left as 0.
  const ThreatCounts counts = run.status == StatusThreatsFound ? CountsOf(run, detections) : ThreatCounts{};
  JsonWriter json;
  json.BeginObject();
  json.Key("schemaVersion").Integer(kJsonSchemaVersion);
  json.Key("status").String(StatusName(status));
  json.Key("statusCode").Integer(run.status);
  json.Key("statusText").String(run.statusText);
  json.Key("exitCode").Integer(ExitCodeFor(run));
  json.Key("stopped").Bool(run.StopRequested());
  json.Key("stoppedBy");
  if (run.stoppedBy == StopCause::None) {
    json.Null();
  } else {
    // Any cause other than StopAfter is written as "ctrl-c".
    json.Utf8(run.stoppedBy == StopCause::StopAfter ? "stop-after" : "ctrl-c");
  }
  json.Key("processes");
  JsonProcesses(json, run, record);
  // Negative counts are clamped to 0 before the unsigned Count.
  json.Key("found").Count(static_cast<std::uint32_t>(std::max(counts.found, 0)));
  json.Key("cleaned").Count(static_cast<std::uint32_t>(std::max(counts.cleaned, 0)));
  json.Key("left").Count(LeftOf(counts));
  json.Key("infectedProcesses").Count(InfectedProcessCount(detections, record));
  json.Key("signatures").BeginObject().Key("count");
  if (run.library.signatureCount) {
    json.Count(*run.library.signatureCount);
  } else {
    json.Null();
  }
  json.Key("libraryDate").StringOrNull(FormatLibraryDate(run.library.libraryDate)).EndObject();
  json.Key("elapsedMs").Count(run.elapsedMs);
  json.Key("logPath").String(run.logPath);
  // Only whether the log could be read is written; its lines are not part of the JSON.
  json.Key("logRead").Bool(log != nullptr);
  json.Key("quarantineFolder").String(run.quarantineFolder);
  json.Key("coverage");
  JsonCoverage(json, record);
  json.Key("detections").BeginArray();
  for (const DetectionReport& detection : detections) JsonDetection(json, run, detection);
  json.EndArray();
  json.Key("memoryFindings").BeginArray();
  // Without a record this array is written empty rather than null, unlike coverage.
  if (record) {
    for (const RecordedMemoryFinding& finding : record->memoryFindings) JsonMemoryFinding(json, run, finding);
  }
  json.EndArray().EndObject();
  // Every character of the writer's text is a whole one (unpaired surrogates
  // are escapes), so the wide form carries it unchanged to the output.
  return WideFromUtf8(json.Text()) + L"\n";
}

std::wstring EngineProblem(const std::wstring& hostFolder) {
  const std::wstring engine = EnginePath(hostFolder);
  const std::wstring library = LibraryPath(hostFolder);
  // The checks run from the engine file to the library; when both exist, the message says the
  // engine could not open the library.
  if (!FileExists(engine)) {
    return L"scan engine unavailable: " + engine + L" is missing; reinstall the suite's scan engine";
  }
  if (!FileExists(library)) {
    return L"scan engine unavailable: signature library " + library +
           L" is missing; reinstall or update the signatures";
  }
  return L"scan engine unavailable: " + engine + L" could not open " + library +
         L" (damaged or foreign files?); reinstall the engine and signatures";
}
