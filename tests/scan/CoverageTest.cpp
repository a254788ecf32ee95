// The run record on its own: its JSON text, byte for byte, and its
// replacement on disk (whole, with no temporary file left behind).
#include "TestSupport.h"

#include "scan/Coverage.h"
#include "scan/RunRecordFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sets nearly every counter to a distinct nonzero value, so each number in kSampleJson can be
// traced to the one field that produced it. Some counts go through the Note methods and some are
// assigned directly, and the expected text shows that both paths reach the same JSON.
ScanCoverage SampleCoverage() {
  ScanCoverage coverage;
  coverage.processesListed = 7;
  coverage.processesScanned = 3;
  coverage.NoteProcessSkipped(ProcessSkip::CouldNotOpen);
  coverage.NoteProcessSkipped(ProcessSkip::CouldNotListModules);
  coverage.NoteProcessSkipped(ProcessSkip::OtherBitness);
  coverage.NoteProcessSkipped(ProcessSkip::EndedDuringScan);
  // Assigned by index instead of through NoteProcessSkipped, so "beyondListLimit" reads 88 while
  // the other reasons noted once read 1; "outOfMemory" is never touched and stays 0.
  coverage.processesSkipped[static_cast<std::size_t>(ProcessSkip::BeyondListLimit)] = 88;
  coverage.modulesScanned = 41;
  coverage.NoteModuleUnread(L"C:\\a \"q\"\\b.dll", 12, ModuleSkip::ShortRead);
  coverage.NoteModuleUnread(L"C:\\\u00e9\u4e2d\U0001F600\\t\tab.dll", 13, ModuleSkip::ProcessEnded);
  coverage.NoteModuleUnread(std::wstring(L"C:\\lone") + wchar_t(0xD800) + L".dll", 14, ModuleSkip::EmptyImage);
  coverage.distinctFilesScanned = 30;
  // A nonzero library value is written as a plain number; after Reset the expected field is null.
  coverage.engineLibraryDate = 20261201;
  coverage.companionStarted = true;
  coverage.processesScannedThroughCompanion = 2;
  coverage.processesNotScannedThroughCompanion[static_cast<std::size_t>(CompanionSkip::CompanionBroken)] = 1;
  // The companion's own NoSystemFolder count (4) and the process skip noted on the next line (1)
  // are separate counters and appear separately in the JSON.
  coverage.processesNotScannedThroughCompanion[static_cast<std::size_t>(CompanionSkip::NoSystemFolder)] = 4;
  coverage.NoteProcessSkipped(ProcessSkip::NoSystemFolder);
  // Each NoteProcessRead adds to both the per-view total and the list, in call order: own 1, wow64
  // 1, companion 2, with four list entries.
  coverage.NoteProcessRead(0, ProcessView::Own);
  coverage.NoteProcessRead(4660, ProcessView::Wow64);
  coverage.NoteProcessRead(8, ProcessView::Companion);
  coverage.NoteProcessRead(9, ProcessView::Companion);
  // Noted after the other calls but still appended last. The list keeps call order, and
  // notReadable counts all four entries.
  coverage.NoteModuleUnread(L"C:\\gone.dll", 15, ModuleSkip::NotAnImage);
  // Both paths and both sizes of the rewritten entry appear under loaderDataRewrittenList, and
  // loaderDataRewritten counts 1.
  coverage.NoteLoaderEntryRewritten({16, L"C:\\Windows\\System32\\version.dll", L"C:\\evil\\x.dll", 4096, 73728});
  RegionCoverage& regions = coverage.memoryRegions;
  regions.processesWalked = 3;
  regions.processesNotWalked[static_cast<std::size_t>(RegionWalkSkip::ThroughCompanion)] = 2;
  // Indexed in the order listedImage, hiddenImage, executableMemory, other; the bytes line below
  // uses the same order.
  regions.regions = {57, 1, 12, 880};
  // Hex here, decimal in the JSON: 0x70000000 is 1879048192, 0x19000 is 102400, 0x4c000 is 311296
  // and 0x2450c000 is 609271808.
  regions.bytes = {0x70000000, 0x19000, 0x4c000, 0x2450c000};
  regions.extentsScanned = 6;
  // 0x65000 is written as 413696, and bytesOverCap 0x10000000 below as 268435456.
  regions.bytesScanned = 0x65000;
  regions.extentsUnread = 1;
  regions.processesOverCap = 1;
  regions.extentsOverCap = 2;
  regions.bytesOverCap = 0x10000000;
  regions.overCapProcessIds = {77};
  return coverage;
}

// The first pair is the owner, which names the host's own record file. The expected runId joins
// the owner's number and 16-digit hex with "-", then adds the second value after "/". The 9
// becomes processesRunningAfterPass.
const RunFacts kRun{{4242, 0x01dc0123456789abull}, 0x01dc0123456789cdull, 9};

// One file quarantined and deleted in two processes, one whose copy failed.
DetectionList SampleDetections() {
  DetectionList detections;
  // processId is 40, but the JSON carries only the processIds list [40, 41].
  auto copied = std::make_unique<DetectionRecord>();
  copied->virusName = L"Worm.\"Q\"";
  copied->filePath = L"C:\\\u4e2d\U0001F600\\x.dll";
  copied->processId = 40;
  copied->processIds = {40, 41};
  copied->outcome = OutcomeDeleted;
  // A non-empty copy name and hash are written as strings. The second record leaves both empty,
  // and they come out as null.
  copied->quarantineCopy = L"x.dll.mvr";
  copied->sha256 = std::string(64, 'a');
  detections.push_back(std::move(copied));
  auto kept = std::make_unique<DetectionRecord>();
  kept->virusName = L"Trojan.B";
  kept->filePath = L"C:\\kept.dll";
  kept->processId = 42;
  kept->processIds = {42};
  // OutcomeQuarantineFailed is expected to be written as "not_quarantined" with code 5;
  // OutcomeDeleted as "quarantined_and_deleted" with code 1.
  kept->outcome = OutcomeQuarantineFailed;
  detections.push_back(std::move(kept));
  return detections;
}

// Injected code in a process that was ended, and a hidden module whose
// file was handled as a detection.
MemoryFindingList SampleFindings() {
  // Base addresses are expected in decimal: 0x7ff612340000 is 140694844080128 and 0x180000000 is
  // 6442450944. Protections are numeric: PAGE_EXECUTE_READWRITE 64, PAGE_EXECUTE_READ 32.
  MemoryFindingList findings(2);
  findings[0].processId = 50;
  findings[0].base = 0x7ff612340000;
  findings[0].size = 0x1000;
  findings[0].protection = PAGE_EXECUTE_READWRITE;
  findings[0].kind = MemoryFindingKind::InjectedCode;
  findings[0].virusName = L"Worm.\"Q\"";
  findings[0].outcome = OutcomeMemoryOnly;
  findings[1].processId = 40;
  findings[1].base = 0x180000000;
  findings[1].size = 0x19000;
  findings[1].protection = PAGE_EXECUTE_READ;
  findings[1].kind = MemoryFindingKind::HiddenModule;
  findings[1].virusName = L"Worm.\"Q\"";
  // Only the hidden module has a mapped path; the injected finding's empty path is written as
  // null.
  findings[1].mappedPath = L"C:\\\u4e2d\U0001F600\\x.dll";
  findings[1].outcome = OutcomeDeleted;
  return findings;
}

// Builds a record with the fixed run facts and no detections, for tests that look only at coverage
// fields.
std::string Json(const ScanCoverage& coverage) { return RunRecordJson(kRun, coverage, {}); }

// The whole text is compared exactly, including key order, two-space indentation, inline list
// entries and the final newline. Any change to the writer's layout must be mirrored here.
const char kSampleJson[] =
    "{\n"
    "  \"engineLibraryDate\": 20261201,\n"
    "  \"stopped\": false,\n"
    "  \"processes\": {\n"
    "    \"listed\": 7,\n"
    "    \"scanned\": 3,\n"
    "    \"skipped\": {\n"
    "      \"couldNotOpen\": 1,\n"
    "      \"couldNotListModules\": 1,\n"
    "      \"otherBitness\": 1,\n"
    "      \"endedDuringScan\": 1,\n"
    "      \"beyondListLimit\": 88,\n"
    "      \"outOfMemory\": 0,\n"
    "      \"noSystemFolder\": 1\n"
    "    },\n"
    "    \"notReachedAfterStop\": 0,\n"
    "    \"companion\": {\n"
    "      \"started\": true,\n"
    "      \"scanned\": 2,\n"
    "      \"notScanned\": {\n"
    "        \"companionMissing\": 0,\n"
    "        \"companionNotX64\": 0,\n"
    "        \"companionNotStarted\": 0,\n"
    "        \"companionNoAnswer\": 0,\n"
    "        \"companionBroken\": 1,\n"
    "        \"notOpened\": 0,\n"
    "        \"processGone\": 0,\n"
    "        \"noMemory\": 0,\n"
    "        \"stopped\": 0,\n"
    "        \"noSystemFolder\": 4\n"
    "      }\n"
    "    },\n"
    "    \"readThrough\": {\n"
    "      \"own\": 1,\n"
    "      \"wow64\": 1,\n"
    "      \"companion\": 2\n"
    "    },\n"
    "    \"readThroughList\": [\n"
    "      {\"processId\": 0, \"view\": \"own\"},\n"
    "      {\"processId\": 4660, \"view\": \"wow64\"},\n"
    "      {\"processId\": 8, \"view\": \"companion\"},\n"
    "      {\"processId\": 9, \"view\": \"companion\"}\n"
    "    ]\n"
    "  },\n"
    "  \"modules\": {\n"
    "    \"scanned\": 41,\n"
    "    \"notReadable\": 4,\n"
    "    \"notReadableByReason\": {\n"
    "      \"noModuleInformation\": 0,\n"
    "      \"readFailed\": 0,\n"
    "      \"shortRead\": 1,\n"
    "      \"emptyImage\": 1,\n"
    "      \"processEnded\": 1,\n"
    "      \"noMemory\": 0,\n"
    "      \"engineFailed\": 0,\n"
    "      \"notAnImage\": 1,\n"
    "      \"tooLarge\": 0\n"
    "    },\n"
    "    \"notReadableList\": [\n"
    "      {\"processId\": 12, \"path\": \"C:\\\\a \\\"q\\\"\\\\b.dll\", \"reason\": \"shortRead\"},\n"
    "      {\"processId\": 13, \"path\": \"C:\\\\\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\\\\t\\u0009ab.dll\", "
    "\"reason\": \"processEnded\"},\n"
    "      {\"processId\": 14, \"path\": \"C:\\\\lone\\ud800.dll\", \"reason\": \"emptyImage\"},\n"
    "      {\"processId\": 15, \"path\": \"C:\\\\gone.dll\", \"reason\": \"notAnImage\"}\n"
    "    ],\n"
    "    \"notReadableListComplete\": true,\n"
    "    \"loaderDataRewritten\": 1,\n"
    "    \"loaderDataRewrittenList\": [\n"
    "      {\"processId\": 16, \"loaderPath\": \"C:\\\\Windows\\\\System32\\\\version.dll\", "
    "\"kernelPath\": \"C:\\\\evil\\\\x.dll\", \"loaderSize\": 4096, \"kernelSize\": 73728}\n"
    "    ]\n"
    "  },\n"
    "  \"distinctFilesScanned\": 30,\n"
    "  \"memoryRegions\": {\n"
    "    \"processesWalked\": 3,\n"
    "    \"processesNotWalked\": {\n"
    "      \"throughCompanion\": 2,\n"
    "      \"queryFailed\": 0,\n"
    "      \"tooManyRegions\": 0,\n"
    "      \"noMemory\": 0\n"
    "    },\n"
    "    \"byKind\": {\n"
    "      \"listedImage\": {\"regions\": 57, \"bytes\": 1879048192},\n"
    "      \"hiddenImage\": {\"regions\": 1, \"bytes\": 102400},\n"
    "      \"executableMemory\": {\"regions\": 12, \"bytes\": 311296},\n"
    "      \"other\": {\"regions\": 880, \"bytes\": 609271808}\n"
    "    },\n"
    "    \"extentsScanned\": 6,\n"
    "    \"bytesScanned\": 413696,\n"
    "    \"extentsUnread\": 1,\n"
    "    \"overCap\": {\n"
    "      \"processes\": 1,\n"
    "      \"extents\": 2,\n"
    "      \"bytes\": 268435456,\n"
    "      \"processIds\": [77]\n"
    "    }\n"
    "  },\n"
    "  \"runId\": \"4242-01dc0123456789ab/01dc0123456789cd\",\n"
    "  \"processesRunningAfterPass\": 9,\n"
    "  \"detections\": [\n"
    "    {\n"
    "      \"path\": \"C:\\\\\xE4\xB8\xAD\xF0\x9F\x98\x80\\\\x.dll\",\n"
    "      \"virusName\": \"Worm.\\\"Q\\\"\",\n"
    "      \"outcome\": \"quarantined_and_deleted\",\n"
    "      \"outcomeCode\": 1,\n"
    "      \"quarantineCopy\": \"x.dll.mvr\",\n"
    "      \"sha256\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
    "      \"processIds\": [40, 41]\n"
    "    },\n"
    "    {\n"
    "      \"path\": \"C:\\\\kept.dll\",\n"
    "      \"virusName\": \"Trojan.B\",\n"
    "      \"outcome\": \"not_quarantined\",\n"
    "      \"outcomeCode\": 5,\n"
    "      \"quarantineCopy\": null,\n"
    "      \"sha256\": null,\n"
    "      \"processIds\": [42]\n"
    "    }\n"
    "  ],\n"
    "  \"memoryFindings\": [\n"
    "    {\n"
    "      \"processId\": 50,\n"
    "      \"kind\": \"injected_code\",\n"
    "      \"base\": 140694844080128,\n"
    "      \"size\": 4096,\n"
    "      \"protection\": 64,\n"
    "      \"virusName\": \"Worm.\\\"Q\\\"\",\n"
    "      \"path\": null,\n"
    "      \"outcome\": \"memory_only\",\n"
    "      \"outcomeCode\": 9\n"
    "    },\n"
    "    {\n"
    "      \"processId\": 40,\n"
    "      \"kind\": \"hidden_module\",\n"
    "      \"base\": 6442450944,\n"
    "      \"size\": 102400,\n"
    "      \"protection\": 32,\n"
    "      \"virusName\": \"Worm.\\\"Q\\\"\",\n"
    "      \"path\": \"C:\\\\\xE4\xB8\xAD\xF0\x9F\x98\x80\\\\x.dll\",\n"
    "      \"outcome\": \"quarantined_and_deleted\",\n"
    "      \"outcomeCode\": 1\n"
    "    }\n"
    "  ]\n"
    "}\n";

TEST(Coverage, RecordCarriesEveryCountTheRunIdAndTheDetectionsExactly) {
  EXPECT_EQ(RunRecordJson(kRun, SampleCoverage(), SampleDetections(), SampleFindings()), kSampleJson);
}

TEST(Coverage, EmptyRecordOfAStoppedRunWithoutEngineDate) {
  ScanCoverage coverage = SampleCoverage();
  // Reset must clear every count, list and the library value. Only stopped and processesNotReached
  // are set afterwards, so the fragments below check the empty forms: null, false, 0 and [].
  coverage.Reset();
  coverage.stopped = true;
  coverage.processesNotReached = 5;
  const std::string json = Json(coverage);
  EXPECT_NE(json.find("\"engineLibraryDate\": null,\n  \"stopped\": true,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"notReachedAfterStop\": 5,\n"), std::string::npos) << json;
  EXPECT_NE(json.find("\"started\": false,\n      \"scanned\": 0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"notReadable\": 0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"notReadableList\": [],"), std::string::npos) << json;
  EXPECT_NE(json.find("\"readThroughList\": []\n"), std::string::npos) << json;
}

// Every unread module is counted; the list names only the first ones and
// says that it is not complete.
TEST(Coverage, UnreadModulesBeyondTheListAreCountedNotListed) {
  ScanCoverage coverage;
  // Three past the cap, so the list is full and three more modules are counted but not listed.
  const std::size_t total = ScanCoverage::kListedUnreadModules + 3;
  for (std::size_t i = 0; i < total; ++i) coverage.NoteModuleUnread(L"C:\\m.dll", 1, ModuleSkip::ReadFailed);
  EXPECT_EQ(coverage.unreadModules.size(), ScanCoverage::kListedUnreadModules);
  const std::string json = Json(coverage);
  // The totals count every call, not just the listed ones, and the by-reason count matches.
  EXPECT_NE(json.find("\"notReadable\": " + std::to_string(total) + ","), std::string::npos);
  EXPECT_NE(json.find("\"readFailed\": " + std::to_string(total) + ","), std::string::npos);
  EXPECT_NE(json.find("\"notReadableListComplete\": false"), std::string::npos);
}

std::vector<std::wstring> NamesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  // Returns an empty list when the folder cannot be searched, for example when it does not exist.
  const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    // Drops "." and "..", and any other name starting with a dot. Names stay in the order the
    // search returns them.
    if (found.cFileName[0] != L'.') names.push_back(found.cFileName);
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return names;
}

// The host's own record, then the latest one for people, both whole.
TEST(Coverage, RecordReplacesTheOwnAndTheLatestWholeAndLeavesNoTemporaryFile) {
  zqtest::TempFolder temp;
  const std::wstring folder = temp / L"log";
  // The per-owner name is expected to be memScan.run.<owner>.json, as the exact listing below
  // shows.
  const std::wstring own = folder + L"\\" + RunRecordName(kRun.owner);
  const std::wstring latest = folder + L"\\memScan.coverage.json";
  const DetectionList detections = SampleDetections();
  // The log folder does not exist yet; this call must create it and write both files.
  ASSERT_TRUE(WriteRunRecord(folder, kRun, SampleCoverage(), detections, SampleFindings()));  // the folder is made
  EXPECT_EQ(zqtest::ReadText(own), kSampleJson);
  EXPECT_EQ(zqtest::ReadText(latest), kSampleJson);

  ScanCoverage second;
  second.processesListed = 1;
  // The second, smaller record must replace both files completely, with no trace of the first left
  // in them.
  ASSERT_TRUE(WriteRunRecord(folder, kRun, second, {}));
  EXPECT_EQ(zqtest::ReadText(own), Json(second));
  EXPECT_EQ(zqtest::ReadText(latest), Json(second));
  // Exactly two names means no temporary file from either write is left in the folder.
  EXPECT_EQ(NamesIn(folder),
            (std::vector<std::wstring>{L"memScan.coverage.json", L"memScan.run.4242-01dc0123456789ab.json"}));
}

// A record that cannot be written leaves the previous one as it was.
TEST(Coverage, FailedWriteLeavesTheLastRecordAndNoTemporaryFile) {
  zqtest::TempFolder temp;
  const std::wstring folder = temp / L"log";
  ASSERT_TRUE(WriteRunRecord(folder, kRun, SampleCoverage(), {}));
  const std::string before = zqtest::ReadText(folder + L"\\" + RunRecordName(kRun.owner));
  // A folder in the way of the record's name: the move cannot replace it.
  const std::wstring blocked = temp / L"blocked";
  // A folder already holds the record's name, so the final move cannot put a file there.
  ASSERT_TRUE(zqtest::MakeFolders(blocked + L"\\" + RunRecordName(kRun.owner)));
  EXPECT_FALSE(WriteRunRecord(blocked, kRun, SampleCoverage(), {}));
  // The failed write must not leave its temporary file behind; only the blocking folder remains.
  EXPECT_EQ(NamesIn(blocked), std::vector<std::wstring>{RunRecordName(kRun.owner)});
  // Two missing levels: the write is expected to fail, not create the whole path.
  EXPECT_FALSE(WriteRunRecord(temp / L"missing\\log", kRun, SampleCoverage(), {}));
  // Neither failure touched the earlier record in the first folder.
  EXPECT_EQ(zqtest::ReadText(folder + L"\\" + RunRecordName(kRun.owner)), before);
}

}  // namespace
