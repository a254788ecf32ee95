/*
 * Turns the plug-in's JSON run record into a CoverageReport and names its reason codes in words.
 * ParseRunRecord reads the text with ReadJson and first rejects a record whose runId is not of
 * `owner`. It then requires the process counts, the modules object and the detections array. Other
 * counts default to 0. A single unreadable detection or memory finding discards the whole report,
 * so the summary never shows partial counts. The helpers in the anonymous namespace each convert
 * one kind of record entry and report failure as an empty optional.
 */
#include "CoverageRecord.h"

#include "JsonReader.h"

#include "record/TextConversion.h"

#include <windows.h>

namespace {

// A value that is not an object has an empty member map and gives no reasons. Zero, negative,
// fractional and non-numeric counts are dropped. The std::map yields reasons in key order, not
// record order.
std::vector<ReasonCount> NonZeroCounts(const JsonValue& counts) {
  std::vector<ReasonCount> reasons;
  for (const auto& [reason, value] : counts.object) {
    const auto count = value.Count();
    if (count && *count > 0) reasons.push_back({reason, *count});
  }
  return reasons;
}

// Only path and outcome must be strings. The other string members, when absent, read as the null
// value's empty string, which the struct takes as "none" or "unknown". processIds entries that are
// not valid counts are skipped.
std::optional<RecordedDetection> DetectionOf(const JsonValue& entry) {
  if (entry["path"].kind != JsonValue::Kind::String || entry["outcome"].kind != JsonValue::Kind::String) {
    return std::nullopt;
  }
  RecordedDetection detection;
  detection.path = WideFromUtf8(entry["path"].string);
  detection.virusName = WideFromUtf8(entry["virusName"].string);
  detection.outcome = entry["outcome"].string;
  detection.quarantineCopy = WideFromUtf8(entry["quarantineCopy"].string);
  detection.sha256 = WideFromUtf8(entry["sha256"].string);
  for (const JsonValue& processId : entry["processIds"].array) {
    if (const auto id = processId.Count()) detection.processIds.push_back(*id);
  }
  return detection;
}

std::uint64_t WholeNumber(const JsonValue& value) {
  // Addresses and sizes fit a double's 53 bits whole on every system the suite runs on.
  return value.kind == JsonValue::Kind::Number && value.number >= 0 ? static_cast<std::uint64_t>(value.number) : 0;
}

// kind, outcome and a valid processId are required; base, size and protection fall back to 0, and
// virusName and path fall back to empty.
std::optional<RecordedMemoryFinding> MemoryFindingOf(const JsonValue& entry) {
  if (entry["kind"].kind != JsonValue::Kind::String || entry["outcome"].kind != JsonValue::Kind::String ||
      !entry["processId"].Count()) {
    return std::nullopt;
  }
  RecordedMemoryFinding finding;
  finding.processId = *entry["processId"].Count();
  finding.kind = entry["kind"].string;
  finding.base = WholeNumber(entry["base"]);
  finding.size = WholeNumber(entry["size"]);
  finding.protection = entry["protection"].Count().value_or(0);
  finding.virusName = WideFromUtf8(entry["virusName"].string);
  finding.path = WideFromUtf8(entry["path"].string);
  finding.outcome = entry["outcome"].string;
  return finding;
}

std::optional<RegionWalkReport> RegionWalkOf(const JsonValue& regions) {
  // An absent memoryRegions member reads as Null, so the report keeps "no walk in this record"
  // apart from a walk that covered nothing.
  if (regions.kind != JsonValue::Kind::Object) return std::nullopt;
  RegionWalkReport report;
  report.processesWalked = regions["processesWalked"].Count().value_or(0);
  report.processesNotWalked = NonZeroCounts(regions["processesNotWalked"]);
  report.extentsScanned = regions["extentsScanned"].Count().value_or(0);
  report.bytesScanned = WholeNumber(regions["bytesScanned"]);
  // Chained lookups on an absent member yield the null value, so a record without overCap gives 0
  // here.
  report.processesOverCap = regions["overCap"]["processes"].Count().value_or(0);
  return report;
}

}  // namespace

bool IsCleanedOutcome(std::string_view outcome) {
  // These are the only outcomes counted as cleaned; every other outcome string, including an
  // unknown one, counts as not cleaned.
  return outcome == kOutcomeQuarantinedAndDeleted || outcome == kOutcomeAlreadyGone || outcome == kOutcomeMemoryOnly;
}

std::wstring RunRecordPath(const std::wstring& logPath, const RunOwner& owner) {
  const std::size_t slash = logPath.find_last_of(L"\\/");
  // The log's folder is kept with its separator, so "C:\suite\scan.log" gives "C:\suite\" followed
  // by the record name. A log path without any separator gives the bare name.
  return (slash == std::wstring::npos ? std::wstring{} : logPath.substr(0, slash + 1)) + RunRecordName(owner);
}

std::optional<CoverageReport> ParseRunRecord(std::string_view json, const RunOwner& owner) {
  const auto record = ReadJson(json);
  if (!record) return std::nullopt;
  // A record of another run (left by an earlier process of the same id) is
  // not this run's, whatever its name.
  const JsonValue& runId = (*record)["runId"];
  if (runId.kind != JsonValue::Kind::String || !IsRunOf(runId.string, owner)) return std::nullopt;
  const JsonValue& processes = (*record)["processes"];
  const JsonValue& modules = (*record)["modules"];
  const auto listed = processes["listed"].Count();
  const auto scanned = processes["scanned"].Count();
  // Only these fields are mandatory; every count read after this check with value_or is optional
  // and defaults to 0.
  if (!listed || !scanned || modules.kind != JsonValue::Kind::Object ||
      (*record)["detections"].kind != JsonValue::Kind::Array) {
    return std::nullopt;
  }
  CoverageReport report;
  report.runId = runId.string;
  report.processesListed = *listed;
  report.processesScanned = *scanned;
  report.processesSkipped = NonZeroCounts(processes["skipped"]);
  report.processesNotReachedAfterStop = processes["notReachedAfterStop"].Count().value_or(0);
  report.modulesScanned = modules["scanned"].Count().value_or(0);
  report.modulesNotReadable = modules["notReadable"].Count().value_or(0);
  report.modulesNotReadableByReason = NonZeroCounts(modules["notReadableByReason"]);
  report.distinctFilesScanned = (*record)["distinctFilesScanned"].Count().value_or(0);
  report.loaderDataRewritten = modules["loaderDataRewritten"].Count().value_or(0);
  // Entries with missing fields are still added, with process id 0 and empty paths, so the list
  // length matches the record.
  for (const JsonValue& entry : modules["loaderDataRewrittenList"].array) {
    report.rewrittenLoaderData.push_back({entry["processId"].Count().value_or(0),
                                          WideFromUtf8(entry["loaderPath"].string),
                                          WideFromUtf8(entry["kernelPath"].string)});
  }
  // Kept as an optional rather than defaulted to 0, so an absent count stays distinguishable from
  // zero processes.
  report.processesRunningAfterPass = (*record)["processesRunningAfterPass"].Count();
  for (const JsonValue& entry : (*record)["detections"].array) {
    auto detection = DetectionOf(entry);
    // A detection the host cannot read would make the counts lie.
    if (!detection) return std::nullopt;
    report.detections.push_back(std::move(*detection));
  }
  report.memoryRegions = RegionWalkOf((*record)["memoryRegions"]);
  for (const JsonValue& entry : (*record)["memoryFindings"].array) {
    auto finding = MemoryFindingOf(entry);
    // Same rule as for detections: one unreadable finding discards the report.
    if (!finding) return std::nullopt;
    report.memoryFindings.push_back(std::move(*finding));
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
      {"throughCompanion", L"companion could not list the memory"},
      {"queryFailed", L"memory could not be queried"},
      {"tooManyRegions", L"too many regions"},
  };
  // A linear search over the table; codes are compared byte for byte, so case matters.
  for (const Words& words : kWords) {
    if (words.code == reason) return words.words;
  }
  // An unknown code is widened one byte per character, without UTF-8 decoding.
  return std::wstring(reason.begin(), reason.end());
}
