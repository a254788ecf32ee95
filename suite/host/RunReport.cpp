#include "RunReport.h"

#include "CoverageRecord.h"
#include "ExitCodes.h"
#include "HostPaths.h"
#include "QuarantineStore.h"

#include "ExpertModule.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <set>

namespace {

std::optional<std::int32_t> ParseCount(std::wstring_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int32_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + (c - L'0');
  }
  return value;
}

// Counts from the status text; the log's totals when the text is unusable.
ThreatCounts CountsOf(const RunResult& run, const ScanLogReport* log) {
  if (auto counts = ParseThreatCounts(run.statusText)) return *counts;
  ThreatCounts counts;
  if (log != nullptr) {
    counts.found = log->infected.value_or(static_cast<std::int32_t>(log->detections.size()));
    counts.cleaned = log->cleaned.value_or(0);
  }
  return counts;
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
      return L"";
  }
}

bool SamePathNoCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// What happened to an infected file, from the log's verdict and whether the
// index has a copy of it from this run.
const wchar_t* OutcomeCode(bool cleaned, bool copied, bool memoryOnly) {
  if (memoryOnly) return L"memory_only";
  if (cleaned) return copied ? L"quarantined_and_deleted" : L"already_gone";
  return copied ? L"quarantined_not_deleted" : L"not_quarantined";
}

const wchar_t* OutcomeInWords(std::wstring_view code) {
  if (code == L"memory_only")
    return L"only the memory was infected: the process was ended, the file is clean and was kept";
  if (code == L"quarantined_and_deleted") return L"quarantined, then deleted";
  if (code == L"already_gone") return L"file already gone, nothing to quarantine";
  if (code == L"quarantined_not_deleted") return L"quarantined, but the file could NOT be deleted";
  return L"NOT quarantined, the file was left in place";
}

std::wstring JsonString(std::wstring_view text) {
  std::wstring quoted = L"\"";
  for (wchar_t c : text) {
    switch (c) {
      case L'"':
        quoted += L"\\\"";
        break;
      case L'\\':
        quoted += L"\\\\";
        break;
      case L'\n':
        quoted += L"\\n";
        break;
      case L'\r':
        quoted += L"\\r";
        break;
      case L'\t':
        quoted += L"\\t";
        break;
      default:
        if (c < 0x20) {
          wchar_t escaped[8];
          std::swprintf(escaped, 8, L"\\u%04x", static_cast<unsigned>(c));
          quoted += escaped;
        } else {
          quoted += c;
        }
    }
  }
  return quoted + L"\"";
}

std::wstring JsonStringOrNull(std::wstring_view text) { return text.empty() ? L"null" : JsonString(text); }

std::wstring JsonBool(bool value) { return value ? L"true" : L"false"; }

std::wstring ProcessName(const RunResult& run, std::uint32_t pid) {
  const auto found = run.processNames.find(pid);
  return found == run.processNames.end() ? std::wstring{} : found->second;
}

std::wstring JsonDetection(const RunResult& run, const DetectionReport& detection) {
  std::wstring processes = L"[";
  for (std::size_t i = 0; i < detection.processIds.size(); ++i) {
    if (i != 0) processes += L",";
    processes += L"{\"pid\":" + std::to_wstring(detection.processIds[i]) + L",\"name\":" +
                 JsonStringOrNull(ProcessName(run, detection.processIds[i])) + L"}";
  }
  return L"{\"virusName\":" + JsonString(detection.virusName) + L",\"path\":" + JsonString(detection.path) +
         L",\"cleaned\":" + JsonBool(detection.cleaned) + L",\"outcome\":" + JsonString(detection.outcome) +
         L",\"processes\":" + processes + L"],\"quarantineCopy\":" + JsonStringOrNull(detection.quarantineCopy) +
         L",\"sha256\":" + JsonStringOrNull(detection.sha256) + L"}";
}

std::wstring ElapsedSeconds(std::uint64_t elapsedMs) {
  wchar_t text[32];
  std::swprintf(text, 32, L"%llu.%llu s", elapsedMs / 1000, elapsedMs / 100 % 10);
  return text;
}

std::size_t InfectedProcessCount(const std::vector<DetectionReport>& detections) {
  std::set<std::uint32_t> processes;
  for (const DetectionReport& detection : detections)
    processes.insert(detection.processIds.begin(), detection.processIds.end());
  return processes.size();
}

std::wstring DetectionBlock(const RunResult& run, const DetectionReport& detection) {
  std::wstring text = L"  " + detection.virusName + L"  " + detection.path + L"\n";
  if (!detection.processIds.empty()) {
    text += L"      found in process";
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
  if (!detection.quarantineCopy.empty()) text += L"; copy " + run.quarantineFolder + detection.quarantineCopy;
  return text + L"\n";
}

std::wstring SignatureLine(const SignatureLibraryFacts& library) {
  if (!library.opened) return L"Signatures: library could not be opened by the host\n";
  std::wstring text = L"Signatures: ";
  text += library.signatureCount ? std::to_wstring(*library.signatureCount) : L"count unknown (older engine)";
  const std::wstring date = FormatLibraryDate(library.libraryDate);
  if (!date.empty()) text += L", library of " + date;
  return text + L"\n";
}

std::wstring ProcessesLine(const RunResult& run, const ScanLogReport* log) {
  std::wstring text = L"Processes: " + std::to_wstring(run.total) + L" listed at the start; ";
  if (run.StopRequested()) {
    text += L"the scan reached " + std::to_wstring(run.reached) + L" of them before it stopped";
    if (run.reached < run.total) text += L", " + std::to_wstring(run.total - run.reached) + L" not scanned";
  } else {
    text += L"the scan passed all of them";
  }
  if (log != nullptr && log->processesListed) {
    text += L".\n           " + std::to_wstring(*log->processesListed) +
            L" were still running afterwards (the log's \"processes scanned\" counts these)";
  }
  return text + L"\n";
}

std::optional<CoverageReport> CoverageOf(const RunResult& run) {
  return run.coverageBytes ? ParseCoverageRecord(*run.coverageBytes) : std::nullopt;
}

std::wstring ReasonList(const std::vector<ReasonCount>& reasons) {
  std::wstring text;
  for (const ReasonCount& reason : reasons) {
    text += (text.empty() ? L"" : L", ") + std::to_wstring(reason.count) + L" " + ReasonInWords(reason.reason);
  }
  return text;
}

// Listed processes that the run could not scan, by the coverage record: a
// process that ended during the scan is not among them (there was nothing
// left to scan), nor is one when the run wrote no record.
std::uint32_t ProcessesLeftUnscanned(const RunResult& run) {
  const auto coverage = CoverageOf(run);
  if (!coverage) return 0;
  std::uint32_t unscanned = 0;
  for (const ReasonCount& reason : coverage->processesSkipped) {
    if (reason.reason != "endedDuringScan") unscanned += reason.count;
  }
  return unscanned;
}

// The plug-in's own account of what it could scan.
std::wstring CoverageLines(const CoverageReport& coverage) {
  const std::uint32_t notScanned =
      coverage.processesListed - std::min(coverage.processesScanned, coverage.processesListed);
  std::wstring text = L"Scanned: " + std::to_wstring(coverage.processesScanned) + L" of " +
                      std::to_wstring(coverage.processesListed) + L" listed processes";
  if (notScanned > 0) {
    text += L"; not scanned: ";
    std::wstring reasons = ReasonList(coverage.processesSkipped);
    if (coverage.processesNotReachedAfterStop > 0) {
      reasons += (reasons.empty() ? L"" : L", ") + std::to_wstring(coverage.processesNotReachedAfterStop) +
                 L" not reached before the stop";
    }
    text += reasons.empty() ? std::to_wstring(notScanned) : reasons;
  }
  text += L"\n         " + std::to_wstring(coverage.modulesScanned) + L" module images (" +
          std::to_wstring(coverage.distinctFilesScanned) + L" distinct files)";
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
  return text + L"\n";
}

std::wstring JsonReasons(const std::vector<ReasonCount>& reasons) {
  std::wstring json = L"{";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i != 0) json += L",";
    json += JsonString(std::wstring(reasons[i].reason.begin(), reasons[i].reason.end())) + L":" +
            std::to_wstring(reasons[i].count);
  }
  return json + L"}";
}

std::wstring JsonRewritten(const CoverageReport& coverage) {
  std::wstring json = L"{\"count\":" + std::to_wstring(coverage.loaderDataRewritten) + L",\"modules\":[";
  for (std::size_t i = 0; i < coverage.rewrittenLoaderData.size(); ++i) {
    const RewrittenLoaderData& entry = coverage.rewrittenLoaderData[i];
    json += (i == 0 ? L"" : L",") + std::wstring(L"{\"pid\":") + std::to_wstring(entry.processId) +
            L",\"loaderPath\":" + JsonString(entry.loaderPath) + L",\"kernelPath\":" + JsonString(entry.kernelPath) +
            L"}";
  }
  return json + L"]}";
}

std::wstring JsonCoverage(const std::optional<CoverageReport>& coverage) {
  if (!coverage) return L"null";
  return L"{\"processesListed\":" + std::to_wstring(coverage->processesListed) + L",\"processesScanned\":" +
         std::to_wstring(coverage->processesScanned) + L",\"processesNotScanned\":" +
         JsonReasons(coverage->processesSkipped) + L",\"processesNotReachedAfterStop\":" +
         std::to_wstring(coverage->processesNotReachedAfterStop) + L",\"modulesScanned\":" +
         std::to_wstring(coverage->modulesScanned) + L",\"modulesNotReadable\":" +
         std::to_wstring(coverage->modulesNotReadable) + L",\"modulesNotReadableByReason\":" +
         JsonReasons(coverage->modulesNotReadableByReason) + L",\"distinctFilesScanned\":" +
         std::to_wstring(coverage->distinctFilesScanned) + L",\"loaderDataRewritten\":" + JsonRewritten(*coverage) +
         L"}";
}

std::wstring ResultLine(const RunResult& run, RunStatus status, const ThreatCounts& counts, std::size_t processes) {
  std::wstring text = L"Result: ";
  const std::wstring threats = std::to_wstring(counts.found) + L" infected file" + (counts.found == 1 ? L"" : L"s") +
                               L" in " + std::to_wstring(processes) + L" process" + (processes == 1 ? L"" : L"es") +
                               L"; " + std::to_wstring(counts.cleaned) + L" cleaned, " +
                               std::to_wstring(counts.found - counts.cleaned) + L" left";
  switch (status) {
    case RunStatus::Clean:
      return text + L"clean: no threat found in any listed process\n";
    case RunStatus::ThreatsFound:
      return text + L"threats found: " + threats + L"\n";
    case RunStatus::Stopped:
      text += L"STOPPED by " + std::wstring(StopCauseName(run.stoppedBy)) + L" after " + std::to_wstring(run.reached) +
              L" of " + std::to_wstring(run.total) + L" processes: not a clean result, the rest was not scanned\n";
      if (counts.found > 0) text += L"Found before the stop: " + threats + L"\n";
      return text;
    case RunStatus::ScanFailed:
      return text + L"scan failed\n";
    case RunStatus::EngineUnavailable:
      return text + L"engine unavailable: nothing was scanned\n";
    default:
      return text + L"unknown status " + std::to_wstring(run.status) + L"\n";
  }
}

}  // namespace

std::optional<ThreatCounts> ParseThreatCounts(std::wstring_view text) {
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
      return run.StopRequested() ? RunStatus::Stopped : RunStatus::Clean;
    case StatusThreatsFound:
      return run.StopRequested() ? RunStatus::Stopped : RunStatus::ThreatsFound;
    case StatusScanFailed:
      return RunStatus::ScanFailed;
    case StatusEngineUnavailable:
      return RunStatus::EngineUnavailable;
    default:
      return RunStatus::Unknown;
  }
}

int ExitCodeFor(const RunResult& run) {
  switch (StatusOf(run)) {
    case RunStatus::Clean:
      return ProcessesLeftUnscanned(run) > 0 ? ExitIncomplete : ExitClean;
    case RunStatus::ThreatsFound: {
      const auto counts = ParseThreatCounts(run.statusText);
      // Unreadable counts: assume the worst, something was left.
      if (!counts || counts->found != counts->cleaned) return ExitThreatsLeft;
      return ProcessesLeftUnscanned(run) > 0 ? ExitIncomplete : ExitAllCleaned;
    }
    case RunStatus::Stopped:
      return ExitStopped;
    default:
      return ExitFailure;
  }
}

std::vector<DetectionReport> CollectDetections(const RunResult& run, const ScanLogReport* log) {
  std::vector<DetectionReport> detections;
  if (log == nullptr) return detections;
  for (const LogDetection& logged : log->detections) {
    DetectionReport detection;
    detection.virusName = logged.virusName;
    detection.path = logged.path;
    detection.cleaned = logged.cleaned;
    for (const QuarantineIndexEntry& entry : run.quarantined) {
      if (!SamePathNoCase(FromUtf8(entry.originalPath), logged.path)) continue;
      detection.quarantineCopy = FromUtf8(entry.copyName);
      detection.sha256 = FromUtf8(entry.sha256);
      if (std::find(detection.processIds.begin(), detection.processIds.end(), entry.processId) ==
          detection.processIds.end()) {
        detection.processIds.push_back(entry.processId);
      }
    }
    if (logged.processId && std::find(detection.processIds.begin(), detection.processIds.end(), *logged.processId) ==
                                detection.processIds.end()) {
      detection.processIds.push_back(*logged.processId);
    }
    detection.outcome = OutcomeCode(detection.cleaned, !detection.quarantineCopy.empty(), logged.memoryOnly);
    detections.push_back(std::move(detection));
  }
  return detections;
}

std::wstring FormatSummary(const RunResult& run, const ScanLogReport* log, bool withLog) {
  const RunStatus status = StatusOf(run);
  const std::vector<DetectionReport> detections = CollectDetections(run, log);
  const ThreatCounts counts = CountsOf(run, log);
  std::wstring text = ResultLine(run, status, counts, InfectedProcessCount(detections));
  if (status == RunStatus::EngineUnavailable) return text;
  text += ProcessesLine(run, log);
  if (const auto coverage = CoverageOf(run)) text += CoverageLines(*coverage);
  text += SignatureLine(run.library);
  text += L"Elapsed: " + ElapsedSeconds(run.elapsedMs) + L"\n";
  if (!detections.empty()) {
    text += L"Detections:\n";
    for (const DetectionReport& detection : detections) text += DetectionBlock(run, detection);
  }
  if (log == nullptr) {
    return text + L"Log " + run.logPath + L" could not be read (not written, or still open after 5 s)\n";
  }
  if (!withLog) return text + L"Log: " + run.logPath + L" (--verbose shows it here)\n";
  text += L"Log " + run.logPath + L":\n";
  for (const std::wstring& line : log->lines) text += L"  | " + line + L"\n";
  return text;
}

std::wstring FormatJson(const RunResult& run, const ScanLogReport* log) {
  const RunStatus status = StatusOf(run);
  const std::vector<DetectionReport> detections = CollectDetections(run, log);
  const bool counted = run.status == StatusThreatsFound;
  const ThreatCounts counts = counted ? CountsOf(run, log) : ThreatCounts{};
  const std::wstring runningAfter =
      log != nullptr && log->processesListed ? std::to_wstring(*log->processesListed) : L"null";
  const std::wstring stoppedBy = run.stoppedBy == StopCause::StopAfter ? L"\"stop-after\""
                                 : run.stoppedBy == StopCause::CtrlC   ? L"\"ctrl-c\""
                                                                       : L"null";
  const std::wstring date = FormatLibraryDate(run.library.libraryDate);
  std::wstring json =
      L"{\"schemaVersion\":" + std::to_wstring(kJsonSchemaVersion) + L",\"status\":" + JsonString(StatusName(status)) +
      L",\"statusCode\":" + std::to_wstring(run.status) + L",\"statusText\":" + JsonString(run.statusText) +
      L",\"exitCode\":" + std::to_wstring(ExitCodeFor(run)) + L",\"stopped\":" + JsonBool(run.StopRequested()) +
      L",\"stoppedBy\":" + stoppedBy + L",\"processes\":{\"listed\":" + std::to_wstring(run.total) + L",\"reached\":" +
      std::to_wstring(run.reached) + L",\"notReached\":" + std::to_wstring(std::max(run.total - run.reached, 0)) +
      L",\"runningAfter\":" + runningAfter + L"},\"found\":" + std::to_wstring(counts.found) + L",\"cleaned\":" +
      std::to_wstring(counts.cleaned) + L",\"left\":" + std::to_wstring(counts.found - counts.cleaned) +
      L",\"infectedProcesses\":" + std::to_wstring(InfectedProcessCount(detections)) + L",\"signatures\":{\"count\":" +
      (run.library.signatureCount ? std::to_wstring(*run.library.signatureCount) : L"null") + L",\"libraryDate\":" +
      JsonStringOrNull(date) + L"},\"elapsedMs\":" + std::to_wstring(run.elapsedMs) + L",\"logPath\":" +
      JsonString(run.logPath) + L",\"logRead\":" + JsonBool(log != nullptr) + L",\"quarantineFolder\":" +
      JsonString(run.quarantineFolder) + L",\"coverage\":" + JsonCoverage(CoverageOf(run)) + L",\"detections\":[";
  for (std::size_t i = 0; i < detections.size(); ++i) {
    if (i != 0) json += L",";
    json += JsonDetection(run, detections[i]);
  }
  return json + L"]}\n";
}

std::wstring EngineProblem(const std::wstring& hostFolder) {
  const std::wstring engine = EnginePath(hostFolder);
  const std::wstring library = LibraryPath(hostFolder);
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
