#include "CoverageRecord.h"

#include "JsonReader.h"
#include "QuarantineStore.h"

#include <windows.h>

namespace {

std::vector<ReasonCount> NonZeroCounts(const JsonValue& counts) {
  std::vector<ReasonCount> reasons;
  for (const auto& [reason, value] : counts.object) {
    const auto count = value.Count();
    if (count && *count > 0) reasons.push_back({reason, *count});
  }
  return reasons;
}

}  // namespace

std::wstring CoverageRecordPath(const std::wstring& logPath) {
  const std::size_t slash = logPath.find_last_of(L"\\/");
  return (slash == std::wstring::npos ? std::wstring{} : logPath.substr(0, slash + 1)) + L"memScan.coverage.json";
}

std::optional<CoverageReport> ParseCoverageRecord(std::string_view json) {
  const auto record = ReadJson(json);
  if (!record) return std::nullopt;
  const JsonValue& processes = (*record)["processes"];
  const JsonValue& modules = (*record)["modules"];
  const auto listed = processes["listed"].Count();
  const auto scanned = processes["scanned"].Count();
  if (!listed || !scanned || modules.kind != JsonValue::Kind::Object) return std::nullopt;
  CoverageReport report;
  report.processesListed = *listed;
  report.processesScanned = *scanned;
  report.processesSkipped = NonZeroCounts(processes["skipped"]);
  report.processesNotReachedAfterStop = processes["notReachedAfterStop"].Count().value_or(0);
  report.modulesScanned = modules["scanned"].Count().value_or(0);
  report.modulesNotReadable = modules["notReadable"].Count().value_or(0);
  report.modulesNotReadableByReason = NonZeroCounts(modules["notReadableByReason"]);
  report.distinctFilesScanned = (*record)["distinctFilesScanned"].Count().value_or(0);
  report.loaderDataRewritten = modules["loaderDataRewritten"].Count().value_or(0);
  for (const JsonValue& entry : modules["loaderDataRewrittenList"].array) {
    report.rewrittenLoaderData.push_back({entry["processId"].Count().value_or(0), FromUtf8(entry["loaderPath"].string),
                                          FromUtf8(entry["kernelPath"].string)});
  }
  return report;
}

std::wstring ReasonInWords(std::string_view reason) {
  struct Words {
    std::string_view code;
    const wchar_t* words;
  };
  static constexpr Words kWords[] = {
      {"couldNotOpen", L"could not be opened"},
      {"couldNotListModules", L"module list unreadable"},
      {"otherBitness", L"64-bit, not readable by the 32-bit plug-in"},
      {"endedDuringScan", L"ended during the scan"},
      {"beyondListLimit", L"beyond the 512 processes a run lists"},
      {"outOfMemory", L"out of memory"},
      {"noSystemFolder", L"32-bit, system folders unknown"},
      {"noModuleInformation", L"no module information"},
      {"readFailed", L"read failed"},
      {"shortRead", L"read short"},
      {"emptyImage", L"empty image"},
      {"processEnded", L"process ended"},
      {"noMemory", L"out of memory"},
      {"engineFailed", L"engine failed"},
      {"notAnImage", L"no image mapped where listed"},
      {"tooLarge", L"larger than 1 GiB"},
  };
  for (const Words& words : kWords) {
    if (words.code == reason) return words.words;
  }
  return std::wstring(reason.begin(), reason.end());
}
