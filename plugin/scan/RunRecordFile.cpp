#include "scan/RunRecordFile.h"

#include "record/JsonWriter.h"
#include "scan/Outcome.h"
#include "win/UniqueHandle.h"

#include <windows.h>

namespace {

void DetectionObject(JsonWriter& json, const DetectionRecord& record) {
  json.BeginObject();
  json.Key("path").String(record.filePath);
  json.Key("virusName").String(record.virusName);
  json.Key("outcome").Utf8(OutcomeName(record.outcome));
  json.Key("outcomeCode").Integer(record.outcome);
  json.Key("quarantineCopy").StringOrNull(record.quarantineCopy);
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

bool WriteWhole(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

// Replaces `path` with `text` through a temporary file beside it, named after
// this process and thread so that two writers never share one; the later
// move wins whole.
bool ReplaceWhole(const std::wstring& path, const std::string& text) {
  const std::wstring temporary =
      path + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetCurrentThreadId()) + L".tmp";
  bool written = false;
  {
    UniqueFile file(
        ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    written = WriteWhole(file.get(), text);
  }
  // The move is what makes the replacement whole for readers. Nothing is
  // flushed to disk first: that costs a run tens of milliseconds on a busy
  // disk, for a record that is read at once and written afresh by each run.
  if (written && ::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  ::DeleteFileW(temporary.c_str());
  return false;
}

}  // namespace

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
    if (record) DetectionObject(json, *record);
  }
  json.EndArray();
  json.Key("memoryFindings").BeginArray();
  for (const MemoryFinding& finding : findings) MemoryFindingObject(json, finding);
  json.EndArray();
  json.EndObject();
  return json.Text() + "\n";
}

bool WriteRunRecord(const std::wstring& folder, const RunFacts& run, const ScanCoverage& coverage,
                    const DetectionList& detections, const MemoryFindingList& findings) noexcept {
  try {
    const std::string text = RunRecordJson(run, coverage, detections, findings);
    if (::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) ::CreateDirectoryW(folder.c_str(), nullptr);
    if (!ReplaceWhole(folder + L"\\" + RunRecordName(run.owner), text)) return false;
    ReplaceWhole(folder + L"\\" + kLatestRunRecordName, text);
    return true;
  } catch (...) {
    return false;
  }
}
