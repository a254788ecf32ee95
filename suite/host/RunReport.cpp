#include "RunReport.h"

#include "ExitCodes.h"
#include "HostPaths.h"

#include "ExpertModule.h"

#include <cwchar>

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

const wchar_t* StatusName(std::int32_t status) {
  switch (status) {
    case StatusClean:
      return L"clean";
    case StatusThreatsFound:
      return L"threats_found";
    case StatusScanFailed:
      return L"scan_failed";
    case StatusEngineUnavailable:
      return L"engine_unavailable";
    default:
      return L"unknown";
  }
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

std::wstring JsonDetection(const LogDetection& detection) {
  return L"{\"virusName\":" + JsonString(detection.virusName) + L",\"path\":" + JsonString(detection.path) +
         L",\"cleaned\":" + (detection.cleaned ? L"true" : L"false") + L",\"pid\":" +
         (detection.processId ? std::to_wstring(*detection.processId) : L"null") + L"}";
}

std::wstring ElapsedSeconds(std::uint64_t elapsedMs) {
  wchar_t text[32];
  std::swprintf(text, 32, L"%llu.%llu s", elapsedMs / 1000, elapsedMs / 100 % 10);
  return text;
}

std::wstring DetectionLine(const LogDetection& detection) {
  std::wstring state = detection.cleaned ? L"cleaned" : L"NOT cleaned";
  if (detection.processId) state += L" (PID " + std::to_wstring(*detection.processId) + L")";
  return L"  " + detection.virusName + L"  " + state + L"  " + detection.path + L"\n";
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

int ExitCodeFor(const RunResult& run) {
  switch (run.status) {
    case StatusClean:
      return ExitClean;
    case StatusThreatsFound: {
      const auto counts = ParseThreatCounts(run.statusText);
      // Unreadable counts: assume the worst, something was left.
      return counts && counts->found == counts->cleaned ? ExitAllCleaned : ExitThreatsLeft;
    }
    default:
      return ExitFailure;
  }
}

std::wstring StatusInWords(const RunResult& run) {
  switch (run.status) {
    case StatusClean:
      return L"clean";
    case StatusThreatsFound:
      return L"threats found " + run.statusText;
    case StatusScanFailed:
      return L"scan failed";
    case StatusEngineUnavailable:
      return L"engine unavailable";
    default:
      return L"unknown status " + std::to_wstring(run.status);
  }
}

std::wstring FormatSummary(const RunResult& run, const ScanLogReport* log) {
  std::wstring text = L"Result: " + StatusInWords(run);
  if (run.status == StatusThreatsFound) {
    const ThreatCounts counts = CountsOf(run, log);
    text += L" (" + std::to_wstring(counts.found) + L" found, " + std::to_wstring(counts.cleaned) + L" cleaned, " +
            std::to_wstring(counts.found - counts.cleaned) + L" left)";
  }
  text += L"\nProcesses: " + std::to_wstring(run.total) + L"   Elapsed: " + ElapsedSeconds(run.elapsedMs);
  if (run.stopRequested) {
    text += std::wstring(L"   (stopped by ") + (run.interrupted ? L"Ctrl+C" : L"--stop-after") + L" after " +
            std::to_wstring(run.reached) + L" of them)";
  }
  text += L"\n";
  if (log != nullptr && !log->detections.empty()) {
    text += L"Detections:\n";
    for (const LogDetection& detection : log->detections) text += DetectionLine(detection);
  }
  if (log != nullptr) {
    text += L"Log " + run.logPath + L":\n";
    for (const std::wstring& line : log->lines) text += L"  | " + line + L"\n";
  } else if (run.status != StatusEngineUnavailable) {
    text += L"Log " + run.logPath + L" could not be read (not written, or still open after 5 s)\n";
  }
  return text;
}

std::wstring FormatJson(const RunResult& run, const ScanLogReport* log) {
  const ThreatCounts counts = run.status == StatusThreatsFound ? CountsOf(run, log) : ThreatCounts{};
  std::wstring json = L"{\"status\":" + JsonString(StatusName(run.status)) + L",\"statusCode\":" +
                      std::to_wstring(run.status) + L",\"statusText\":" + JsonString(run.statusText) +
                      L",\"exitCode\":" + std::to_wstring(ExitCodeFor(run)) + L",\"processes\":" +
                      std::to_wstring(run.total) + L",\"processesReached\":" + std::to_wstring(run.reached) +
                      L",\"found\":" + std::to_wstring(counts.found) + L",\"cleaned\":" +
                      std::to_wstring(counts.cleaned) + L",\"stopped\":" + (run.stopRequested ? L"true" : L"false") +
                      L",\"elapsedMs\":" + std::to_wstring(run.elapsedMs) + L",\"logPath\":" + JsonString(run.logPath) +
                      L",\"logRead\":" + (log != nullptr ? L"true" : L"false") + L",\"detections\":[";
  if (log != nullptr) {
    for (std::size_t i = 0; i < log->detections.size(); ++i) {
      if (i != 0) json += L",";
      json += JsonDetection(log->detections[i]);
    }
  }
  return json + L"]}\n";
}

std::wstring EngineProblem(const std::wstring& hostFolder) {
  const std::wstring engine = hostFolder + L"zq\\kernel\\ZQDataScan.dll";
  const std::wstring library = hostFolder + L"zq\\Kernel\\zqdata.vlb";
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
