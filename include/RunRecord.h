// The run record: the contract between the plug-in and the program that
// hosts it about one run. Plain C++, no Windows headers.
//
// After each pass the plug-in writes the record as UTF-8 JSON into the log
// folder ("log\" beside the plug-in) twice, each time to a temporary file
// that is then moved into place, so a reader sees a whole record or none:
//
//   memScan.run.<runOwner>.json   this host process's own record, replaced
//                                 by each of its runs
//   memScan.coverage.json         the latest record of any host, for people
//
// The run owner names the host process: its id and its start time, which
// together never name another process, not even one that reuses the id
// later. A host knows its own owner before it starts a run (RunOwnerOf its
// own process), so it reads its own record and no other: a second host in
// the same folder writes a record of another name, and a record of an
// earlier process with the same id carries another start time. Inside, the
// member "runId" repeats the owner and adds when the run started, so a
// reader checks that the record it found is its own.
//
// Layout (two spaces a level; the coverage members are described in the
// plug-in, scan/Coverage.h):
//   {"engineLibraryDate", "stopped", "processes", "modules",
//    "distinctFilesScanned",                     (coverage)
//    "runId": "<owner>/<run start>",
//    "processesRunningAfterPass": N,             processes running when the record was written
//    "detections": [{"path", "virusName", "outcome", "outcomeCode",
//                    "quarantineCopy": "N.mvr" | null, "sha256": "64 hex" | null,
//                    "processIds": [N, ...]}, ...],
//    "memoryFindings": [{"processId", "kind": "hidden_module" | "injected_code",
//                        "base", "size", "protection", "virusName",
//                        "path": "<mapped file>" | null, "outcome", "outcomeCode"}, ...]}
// A memory finding is code the engine found in a process outside the modules
// its loader lists: one per scanned extent (base and size in the process,
// the page protection as PAGE_* bits). A hidden module whose mapped file is
// known is also among "detections" under its path, and its outcome is that
// file's; code without a file has only its process acted on: "memory_only"
// when the process was ended, "memory_only_process_kept" when it was spared
// or could not be ended.
// Paths and names are the exact UTF-16 text as UTF-8 (an unpaired surrogate
// as its \u escape). The outcome is one of the names below; the code is the
// plug-in's outcome number behind it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr wchar_t kRunRecordPrefix[] = L"memScan.run.";
inline constexpr wchar_t kRunRecordExtension[] = L".json";
inline constexpr wchar_t kLatestRunRecordName[] = L"memScan.coverage.json";

// The host process a run belongs to.
struct RunOwner {
  std::uint32_t processId = 0;
  std::uint64_t processStarted = 0;  // its creation time, 100 ns units since 1601 (UTC)
};

// What happened to an infected file, by name.
inline constexpr char kOutcomeNotRemediated[] = "not_remediated";
inline constexpr char kOutcomeQuarantinedAndDeleted[] = "quarantined_and_deleted";
inline constexpr char kOutcomeAlreadyGone[] = "already_gone";
inline constexpr char kOutcomeNotQuarantined[] = "not_quarantined";
inline constexpr char kOutcomeQuarantinedNotDeleted[] = "quarantined_not_deleted";
inline constexpr char kOutcomeMemoryOnly[] = "memory_only";
inline constexpr char kOutcomeMemoryOnlyProcessKept[] = "memory_only_process_kept";
inline constexpr char kOutcomeFileUnconfirmed[] = "file_unconfirmed";

// What a memory finding was, by name.
inline constexpr char kMemoryFindingHiddenModule[] = "hidden_module";
inline constexpr char kMemoryFindingInjectedCode[] = "injected_code";

// The calling process's owner; processStarted is 0 when the system does not
// tell it.
RunOwner CurrentRunOwner() noexcept;
// "<process id>-<start time as 16 hex digits>".
std::wstring RunOwnerText(const RunOwner& owner);
// kRunRecordPrefix + RunOwnerText + kRunRecordExtension.
std::wstring RunRecordName(const RunOwner& owner);
// RunOwnerText + "/" + the run's start time as 16 hex digits.
std::string RunIdText(const RunOwner& owner, std::uint64_t runStarted);
// True when `runId` is a run of `owner`.
bool IsRunOf(std::string_view runId, const RunOwner& owner);
