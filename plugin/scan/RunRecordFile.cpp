/*
 * Builds the run record as indented JSON and writes it to the log folder. The record holds the
 * coverage members, the run id, the number of processes running after the pass, one object per
 * detection and one per memory finding. Outcomes are written both as a name from OutcomeName and
 * as the numeric code. The text is written atomically twice: under the run's own name, then under
 * the latest-record name.
 */
#include "scan/RunRecordFile.h"

#include "record/JsonWriter.h"
#include "scan/Outcome.h"
#include "win/FolderAccess.h"
#include "win/SafeFile.h"

#include <windows.h>

namespace {

void DetectionObject(JsonWriter& json, const DetectionRecord& record) {
  json.BeginObject();
  json.Key("path").String(record.filePath);
  json.Key("virusName").String(record.virusName);
  json.Key("outcome").Utf8(OutcomeName(record.outcome));
  json.Key("outcomeCode").Integer(record.outcome);
  json.Key("quarantineCopy").StringOrNull(record.quarantineCopy);
  // An empty hash is written as null rather than as an empty string.
  json.Key("sha256");
  if (record.sha256.empty()) {
    json.Null();
  } else {
    json.Utf8(record.sha256);
  }
  json.Key("processIds").BeginArray(true);
  for (const std::uint32_t processId : record.processIds) json.Count(processId);
  json.EndArray();
  json.EndObject();
}

const char* FindingKindName(MemoryFindingKind kind) noexcept {
  // Every kind other than HiddenModule is named as injected code.
  return kind == MemoryFindingKind::HiddenModule ? kMemoryFindingHiddenModule : kMemoryFindingInjectedCode;
}

void MemoryFindingObject(JsonWriter& json, const MemoryFinding& finding) {
  json.BeginObject();
  json.Key("processId").Count(finding.processId);
  json.Key("kind").Utf8(FindingKindName(finding.kind));
  json.Key("base").Count(finding.base).Key("size").Count(finding.size);
  json.Key("protection").Count(finding.protection);
  json.Key("virusName").String(finding.virusName);
  json.Key("path").StringOrNull(finding.mappedPath);
  json.Key("outcome").Utf8(OutcomeName(finding.outcome));
  json.Key("outcomeCode").Integer(finding.outcome);
  json.EndObject();
}

}  // namespace

// Codes not listed here fall to not-remediated, and so does OutcomeNone (0).
const char* OutcomeName(std::int32_t outcome) noexcept {
  switch (outcome) {
    case OutcomeDeleted:
      return kOutcomeQuarantinedAndDeleted;
    case OutcomeFileMissing:
      return kOutcomeAlreadyGone;
    case OutcomeQuarantineFailed:
      return kOutcomeNotQuarantined;
    case OutcomeDeleteFailed:
      return kOutcomeQuarantinedNotDeleted;
    case OutcomeMemoryOnly:
      return kOutcomeMemoryOnly;
    case OutcomeMemoryOnlyNotEnded:
      return kOutcomeMemoryOnlyProcessKept;
    case OutcomeFileUnconfirmed:
      return kOutcomeFileUnconfirmed;
    default:
      return kOutcomeNotRemediated;
  }
}

std::string RunRecordJson(const RunFacts& run, const ScanCoverage& coverage, const DetectionList& detections,
                          const MemoryFindingList& findings) {
  JsonWriter json(JsonWriter::Layout::Indented);
  json.BeginObject();
  WriteCoverageMembers(json, coverage);
  json.Key("runId").Utf8(RunIdText(run.owner, run.runStarted));
  json.Key("processesRunningAfterPass").Count(run.processesRunningAfterPass);
  json.Key("detections").BeginArray();
  for (const auto& record : detections) {
    // Null entries in the detection list are skipped.
    if (record) DetectionObject(json, *record);
  }
  json.EndArray();
  json.Key("memoryFindings").BeginArray();
  for (const MemoryFinding& finding : findings) MemoryFindingObject(json, finding);
  json.EndArray();
  json.EndObject();
  // A trailing newline ends the file.
  return json.Text() + "\n";
}

bool WriteRunRecord(const std::wstring& folder, const RunFacts& run, const ScanCoverage& coverage,
                    const DetectionList& detections, const MemoryFindingList& findings) noexcept {
  try {
    // The text is built before the folder is touched. If building it throws, nothing is created,
    // and the catch below returns false.
    const std::string text = RunRecordJson(run, coverage, detections, findings);
    // The log folder, made with the suite's access list if it is missing:
    // what is written there is read back as this run's.
    if (!EnsureSuiteFolder(folder)) return false;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!WriteFileAtomically(folder + L"\\" + RunRecordName(run.owner), bytes, Replace::Existing)) return false;
    // The latest copy's result is ignored: success depends only on the run's own record.
    WriteFileAtomically(folder + L"\\" + kLatestRunRecordName, bytes, Replace::Existing);
    return true;
  } catch (...) {
    return false;
  }
}
