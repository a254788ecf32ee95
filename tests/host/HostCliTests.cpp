// The host without a scan: argument parsing, exit codes, log reading, JSON,
// the one-line errors for a missing plug-in or engine, and restore.
#include "HostTestSupport.h"

#include "CommandLine.h"
#include "Console.h"
#include "ExitCodes.h"
#include "Restore.h"
#include "RunReport.h"
#include "ScanLogReader.h"
#include "SignatureLibrary.h"

#include "record/JsonWriter.h"
#include "record/TextConversion.h"

#include "ExpertModule.h"
#include "QuarantineFormat.h"
#include "QuarantineIndexFormat.h"
#include "record/Sha256.h"

#include <gtest/gtest.h>

using hosttest::Json;

namespace {

// ---- command line -------------------------------------------------------

struct CommandCase {
  // Arguments handed to ParseCommandLine, without the program name; the table rows list only the
  // options.
  std::vector<std::wstring> arguments;
  // The kind of command the row expects; Error means no command is produced and a message is
  // returned instead.
  enum { Help, Version, List, Scan, Restore, Error } expected;
  bool json = false;
  Verbosity verbosity = Verbosity::Normal;
  // ParsesAsExpected compares this with stopAfterSeconds.value_or(0), so an absent --stop-after
  // and 0 look the same here. That only works because "--stop-after 0" is itself a parse error in
  // the table.
  unsigned stopAfter = 0;  // 0: none
  // Expected quarantine file and output destination for restore rows. An empty output means the
  // row gave no output argument.
  std::wstring file, output;
  bool force = false;
  bool toOriginal = false, unchecked = false;
};

// Each CommandCase row from the Table instantiation below runs once through ParsesAsExpected.
class CommandLineTest : public testing::TestWithParam<CommandCase> {};

// Parses the row's arguments and checks that the command variant holds the expected alternative.
// For scan and restore it also checks each option the row sets.
TEST_P(CommandLineTest, ParsesAsExpected) {
  const CommandCase& c = GetParam();
  const ParsedCommandLine parsed = ParseCommandLine(c.arguments);
  // Error rows are checked only for a missing command and a non-empty, single-line message. The
  // message text itself is not compared.
  if (c.expected == CommandCase::Error) {
    ASSERT_FALSE(parsed.command.has_value());
    EXPECT_FALSE(parsed.error.empty());
    // Start-failure runs below expect exactly one line on stderr, so a parse error with a line
    // break would fail there too.
    EXPECT_EQ(parsed.error.find(L'\n'), std::wstring::npos) << "errors are one line";
    return;
  }
  // The streamed message shows the parser's error when a row that should succeed is rejected.
  ASSERT_TRUE(parsed.command.has_value()) << hosttest::Utf8(parsed.error);
  switch (c.expected) {
    case CommandCase::Help:
      EXPECT_TRUE(std::holds_alternative<HelpRequest>(*parsed.command));
      break;
    case CommandCase::Version:
      EXPECT_TRUE(std::holds_alternative<VersionRequest>(*parsed.command));
      break;
    case CommandCase::List:
      EXPECT_TRUE(std::holds_alternative<QuarantineListRequest>(*parsed.command));
      break;
    case CommandCase::Scan: {
      // get_if returns null when the variant holds another alternative. The ASSERT_NE stops the
      // test before the pointer is dereferenced.
      const auto* scan = std::get_if<ScanOptions>(&*parsed.command);
      ASSERT_NE(scan, nullptr);
      EXPECT_EQ(scan->json, c.json);
      EXPECT_EQ(scan->verbosity, c.verbosity);
      // An absent stop time compares as 0, matching the row's "none" value.
      EXPECT_EQ(scan->stopAfterSeconds.value_or(0), c.stopAfter);
      break;
    }
    case CommandCase::Restore: {
      const auto* restore = std::get_if<RestoreOptions>(&*parsed.command);
      ASSERT_NE(restore, nullptr);
      EXPECT_EQ(restore->quarantineFile, c.file);
      EXPECT_EQ(restore->output, c.output);
      EXPECT_EQ(restore->force, c.force);
      EXPECT_EQ(restore->toOriginal, c.toOriginal);
      EXPECT_EQ(restore->unchecked, c.unchecked);
      break;
    }
    // Help, Version and List are fully checked by holds_alternative above. Error returned early,
    // so nothing is left to check here.
    default:
      break;
  }
}

// Builds a row expecting a scan. The verbosity parameter comes last so most rows can leave it at
// Normal.
CommandCase Scan(std::vector<std::wstring> arguments, bool json = false, unsigned stopAfter = 0,
                 Verbosity verbosity = Verbosity::Normal) {
  // Aggregate order follows CommandCase's fields: arguments, expected, json, verbosity, stopAfter,
  // file, output, force. toOriginal and unchecked keep their defaults.
  return {std::move(arguments), CommandCase::Scan, json, verbosity, stopAfter, {}, {}, false};
}
// Builds a row expecting restore with the given quarantine file and output. The flags keep the
// order of CommandCase's last three fields.
CommandCase Restore(std::vector<std::wstring> arguments, std::wstring file, std::wstring output = {},
                    bool force = false, bool toOriginal = false, bool unchecked = false) {
  return {std::move(arguments), CommandCase::Restore, false, Verbosity::Normal, 0,
          std::move(file),      std::move(output),    force, toOriginal,        unchecked};
}
// Builds a row that only checks the command kind, or an Error row; every option field keeps its
// default.
CommandCase Other(std::vector<std::wstring> arguments, decltype(CommandCase::expected) expected) {
  return {std::move(arguments), expected, false, Verbosity::Normal, 0, {}, {}, false};
}

// Rows show that --help wins over --json and --version, and that restore takes one file and at
// most one output. They also show that --to-original with an explicit output is rejected.
// Restore-only flags are refused outside restore, --stop-after must be a positive decimal that
// fits, and --quiet conflicts with --verbose and --json.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    testing::Values(
        Scan({}), Scan({L"--json"}, true), Scan({L"--stop-after", L"30"}, false, 30),
        Scan({L"--stop-after=5", L"--json"}, true, 5), Other({L"--json", L"--help"}, CommandCase::Help),
        Other({L"restore", L"--help"}, CommandCase::Help), Restore({L"restore", L"a.dll.mvr"}, L"a.dll.mvr"),
        Restore({L"restore", L"--force", L"a.mvr", L"C:\\out"}, L"a.mvr", L"C:\\out", true),
        Restore({L"restore", L"a.mvr", L"--to-original"}, L"a.mvr", {}, false, true),
        Restore({L"restore", L"--unchecked", L"a.mvr", L"o"}, L"a.mvr", L"o", false, false, true),
        Other({L"restore", L"a.mvr", L"o", L"--to-original"}, CommandCase::Error),
        Other({L"--to-original"}, CommandCase::Error), Other({L"--unchecked"}, CommandCase::Error),
        Other({L"--stop-after"}, CommandCase::Error), Other({L"--stop-after", L"0"}, CommandCase::Error),
        Other({L"--stop-after", L"-3"}, CommandCase::Error), Other({L"--stop-after=1x"}, CommandCase::Error),
        Other({L"--stop-after", L"99999999999"}, CommandCase::Error), Other({L"--frobnicate"}, CommandCase::Error),
        Other({L"extra"}, CommandCase::Error), Other({L"--force"}, CommandCase::Error),
        Other({L"restore"}, CommandCase::Error), Other({L"restore", L"--force"}, CommandCase::Error),
        Other({L"restore", L"a.mvr", L"b", L"c"}, CommandCase::Error),
        Other({L"restore", L"a.mvr", L"--json"}, CommandCase::Error), Other({L"--version"}, CommandCase::Version),
        Other({L"--json", L"--version"}, CommandCase::Version), Other({L"--version", L"--help"}, CommandCase::Help),
        Other({L"quarantine", L"list"}, CommandCase::List), Other({L"quarantine"}, CommandCase::Error),
        Other({L"quarantine", L"drop"}, CommandCase::Error), Scan({L"--quiet"}, false, 0, Verbosity::Quiet),
        Scan({L"-v", L"--stop-after=2"}, false, 2, Verbosity::Verbose),
        Other({L"--quiet", L"--verbose"}, CommandCase::Error), Other({L"--quiet", L"--json"}, CommandCase::Error)),
    [](const auto& info) {
      // The row name is every argument followed by a space, e.g. "--stop-after 30 ". RowName
      // receives the index too, so the name stays unique even for the empty argument list.
      std::wstring line;
      for (const auto& argument : info.param.arguments) line += argument + L" ";
      return zqtest::RowName(info.index, line);
    });

// ---- status, counts and exit codes ---------------------------------------

struct ExitCase {
  // Run status as the plug-in reports it; 99 in the table is a value with no known meaning, used
  // to check the fallback.
  std::int32_t status;
  // Counts as "found:cleaned", e.g. "3:2" means three found and two cleaned. Empty means no counts
  // could be read.
  const wchar_t* text;
  int exitCode;
  // Defaults to None so most rows describe an unstopped run.
  StopCause stoppedBy = StopCause::None;
};

class ExitCodeTest : public testing::TestWithParam<ExitCase> {};

// Builds a RunResult with only status, status text and stop cause set, then compares ExitCodeFor
// with the row. Every other field stays default, so the exit code must depend on these three
// alone.
TEST_P(ExitCodeTest, FollowsTheStatus) {
  RunResult run;
  run.status = GetParam().status;
  run.statusText = GetParam().text;
  run.stoppedBy = GetParam().stoppedBy;
  EXPECT_EQ(ExitCodeFor(run), GetParam().exitCode);
}

// "2:2" cleans everything and gives ExitAllCleaned. "3:2", "3:0", unreadable counts, and "2:3"
// (more cleaned than found) all give ExitThreatsLeft. A failure outranks a stop, as the last row
// shows with ScanFailed plus Ctrl+C giving ExitFailure.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitCodeTest,
    testing::Values(ExitCase{StatusClean, L"", ExitClean}, ExitCase{StatusThreatsFound, L"2:2", ExitAllCleaned},
                    ExitCase{StatusThreatsFound, L"3:2", ExitThreatsLeft},
                    ExitCase{StatusThreatsFound, L"3:0", ExitThreatsLeft},
                    // Counts that cannot be read must not claim success.
                    ExitCase{StatusThreatsFound, L"", ExitThreatsLeft},
                    ExitCase{StatusThreatsFound, L"2:3", ExitThreatsLeft}, ExitCase{StatusScanFailed, L"", ExitFailure},
                    ExitCase{StatusEngineUnavailable, L"", ExitFailure}, ExitCase{99, L"", ExitFailure},
                    // A stopped run is never clean, whatever it found before the stop.
                    ExitCase{StatusClean, L"", ExitStopped, StopCause::StopAfter},
                    ExitCase{StatusClean, L"", ExitStopped, StopCause::CtrlC},
                    ExitCase{StatusThreatsFound, L"1:1", ExitStopped, StopCause::StopAfter},
                    ExitCase{StatusScanFailed, L"", ExitFailure, StopCause::CtrlC}),
    [](const auto& info) {
      // Row names join the status number and text, e.g. "status 34 3:2"; RowName's index keeps
      // rows with equal text apart.
      return zqtest::RowName(info.index, L"status " + std::to_wstring(info.param.status) + L" " + info.param.text);
    });

// ---- progress line ---------------------------------------------------------

struct ProgressCase {
  // Signed, so a negative done value can be passed to check clamping.
  std::int32_t done, total;
  std::uint64_t elapsedMs;
  // Exact line FormatProgressLine must return.
  const wchar_t* line;
};

class ProgressLineTest : public testing::TestWithParam<ProgressCase> {};

// The whole line is compared, so bar width, count alignment and time format are all fixed by the
// table.
TEST_P(ProgressLineTest, ShowsShareCountsAndTime) {
  const ProgressCase& c = GetParam();
  EXPECT_EQ(FormatProgressLine(c.done, c.total, c.elapsedMs), c.line);
}

// The bar is 30 cells: 5 of 10 fills 15 and 1 of 3 fills 10, with the fraction rounded down. The
// done count is right-aligned, so "5/10" and "10/10" end in the same column. 61999 ms shows as
// 1:01 because seconds are truncated, and a full hour gains an hours field. A zero total draws an
// empty bar.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgressLineTest,
    testing::Values(ProgressCase{0, 0, 0, L"[------------------------------]    0/0 processes  0:00"},
                    ProgressCase{5, 10, 61999, L"[###############---------------]    5/10 processes  1:01"},
                    ProgressCase{1, 3, 3600000, L"[##########--------------------]    1/3 processes  1:00:00"},
                    // Out-of-range positions are clamped, never drawn past the bar.
                    ProgressCase{12, 10, 0, L"[##############################]   10/10 processes  0:00"},
                    ProgressCase{-1, 10, 0, L"[------------------------------]    0/10 processes  0:00"}),
    [](const auto& info) {
      // Names rows like "5 of 10"; elapsed time is left out, and the index keeps names distinct.
      return zqtest::RowName(info.index,
                             std::to_wstring(info.param.done) + L" of " + std::to_wstring(info.param.total));
    });

// ---- log reading -----------------------------------------------------------

std::string Encode(const std::wstring& text, UINT codePage) {
  // The length is passed explicitly, so neither call looks for or writes a terminating null.
  const int size = static_cast<int>(text.size());
  // The first call passes a null buffer, which makes WideCharToMultiByte return the byte count
  // needed. On failure it returns 0, giving an empty string.
  const int length = ::WideCharToMultiByte(codePage, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  // The second call fills exactly the bytes measured by the first.
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(codePage, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
  // Characters the code page cannot hold are replaced by the API's default character, since no
  // flags are passed.
  return bytes;
}

// Code page 936 is used for the log's fixed texts, which are not in the ANSI code page the reader
// is told about.
std::string Gbk(const std::wstring& text) { return Encode(text, 936); }

// A log as the plug-in writes it on a system whose ANSI code page is 1252:
// fixed texts in GBK, names and paths in 1252.
std::string MixedLog() {
  // The 40-dash lines bracket the detection block; a 65-dash line follows the heading.
  const std::string dashes40(40, '-');
  // Each piece is encoded on its own, so a single line can mix 936 bytes for the labels with 1252
  // bytes for names and paths. The first detection has no PID. The second ends with a tab and
  // "PID：1234". The closing totals are 17, 2 and 1.
  return Gbk(L"Tavi内存扫描日志\r\n\r\n") + std::string(65, '-') + "\r\n" +
         Gbk(L"扫描开始时间 2024/03/05 09:07:02\r\n") + dashes40 + "\r\n" + Gbk(L"开始扫描内存……\r\n\r\n") +
         Gbk(L"病毒名：") + Encode(L"Trojan.Café", 1252) + "\r\n" + Gbk(L"镜像路径：") +
         Encode(L"C:\\Temp\\évil.dll", 1252) + "\r\n" + Gbk(L"处理结果：清理成功\r\n\r\n") +
         Gbk(L"病毒名：Worm.B\r\n镜像路径：C:\\x\\b.dll\r\n处理结果：清理失败\tPID：1234\r\n\r\n") + dashes40 + "\r\n" +
         Gbk(L"\r\n一共扫描进程：\t17 个\r\n发现被感染进程：\t2 个\r\n清理被感染进程：\t1 个\r\n");
}

// ParseScanLog is given 1252 as the ANSI code page, so it must decode the labels as 936 and the
// names and paths as 1252. A single code page would garble either Café and évil or the labels.
TEST(ScanLogReader, ReadsDetectionsAndTotalsFromAMixedEncodingLog) {
  const ScanLogReport report = ParseScanLog(MixedLog(), 1252);
  ASSERT_EQ(report.detections.size(), 2u);
  // é reads back correctly only if the value after the label was decoded with 1252 rather than
  // 936.
  EXPECT_EQ(report.detections[0].virusName, L"Trojan.Café");
  EXPECT_EQ(report.detections[0].path, L"C:\\Temp\\évil.dll");
  EXPECT_TRUE(report.detections[0].cleaned);
  // The first detection's result line has no PID field, so processId stays empty rather than
  // becoming 0.
  EXPECT_FALSE(report.detections[0].processId.has_value());
  EXPECT_EQ(report.detections[1].virusName, L"Worm.B");
  EXPECT_FALSE(report.detections[1].cleaned);
  EXPECT_EQ(report.detections[1].processId, 1234u);
  // The totals come from the three count lines at the end, with the tab and the trailing unit text
  // stripped.
  EXPECT_EQ(report.processesListed, 17);
  EXPECT_EQ(report.infected, 2);
  EXPECT_EQ(report.cleaned, 1);
  // lines holds the decoded log one entry per line, without the CR LF.
  EXPECT_EQ(report.lines.front(), L"Tavi内存扫描日志");
  EXPECT_NE(std::find(report.lines.begin(), report.lines.end(), L"病毒名：Trojan.Café"), report.lines.end());
  // The tab inside the result line survives in the decoded line.
  EXPECT_NE(std::find(report.lines.begin(), report.lines.end(), L"处理结果：清理失败\tPID：1234"), report.lines.end());
}

// Cutting before the first virus-name label leaves 7 lines. These are the heading, a blank, the 65
// dashes, the start time, the 40 dashes, the start-of-scan line and a blank.
TEST(ScanLogReader, AHeaderOnlyLogHasNoDetectionsAndNoTotals) {
  const std::string log = MixedLog();
  // find searches for the label's 936 bytes, since that is how it appears in the log.
  const ScanLogReport report = ParseScanLog(log.substr(0, log.find(Gbk(L"病毒名"))), 1252);
  EXPECT_TRUE(report.detections.empty());
  // Without the totals lines the counts stay empty instead of reading as zero.
  EXPECT_FALSE(report.infected.has_value());
  EXPECT_FALSE(report.cleaned.has_value());
  EXPECT_EQ(report.lines.size(), 7u);
}

// ---- JSON ------------------------------------------------------------------

const RunOwner kOwner{1234, 0x01dc00000000abcdull};
// Begins with the owner's process id and its second value in hex, as kOwner holds them. The record
// tests change either part to make a record of another run.
const std::string kRunId = "1234-01dc00000000abcd/01dc00000000ffff";

// A Windows name no ANSI code page holds: Chinese, a non-BMP character, JSON's
// own quote and backslash, a control character and an unpaired surrogate.
const std::wstring kHostilePath = std::wstring(L"C:\\\u4e2d\U0001F600\\q\"\\\\t\tx") + wchar_t(0xDC01) + L".dll";

// One detection as RecordText writes it into a run record.
struct Recorded {
  std::wstring path;
  std::wstring virusName;
  // Written as raw UTF-8 text, e.g. "already_gone". FormatJson maps these to its own outcome
  // names.
  std::string outcome;
  std::wstring copy;  // empty: none
  // Written as the detection's processIds array; FormatJson turns it into processes with names
  // from RunResult::processNames.
  std::vector<std::uint32_t> processIds;
};

// A run record as the plug-in lays it out, written with the suite's writer.
std::string RecordText(const std::string& runId, const std::vector<Recorded>& detections) {
  // Indented is the layout the plug-in uses, so FormatJson is tested on the record text it will
  // really meet.
  JsonWriter json(JsonWriter::Layout::Indented);
  // engineLibraryDate differs from the date in ThreatRun's library. The JSON test expects the
  // library facts' date, which shows which one FormatJson uses.
  json.BeginObject().Key("engineLibraryDate").Count(20261201).Key("stopped").Bool(false);
  json.Key("processes").BeginObject().Key("listed").Count(17).Key("scanned").Count(17).EndObject();
  json.Key("modules").BeginObject().Key("scanned").Count(40).EndObject();
  // runId must match the run's owner, or FormatJson treats the whole record as another run's.
  json.Key("runId").Utf8(runId).Key("processesRunningAfterPass").Count(15);
  json.Key("detections").BeginArray();
  for (const Recorded& d : detections) {
    json.BeginObject().Key("path").String(d.path).Key("virusName").String(d.virusName);
    // StringOrNull writes null for an empty copy name.
    json.Key("outcome").Utf8(d.outcome).Key("outcomeCode").Integer(0).Key("quarantineCopy").StringOrNull(d.copy);
    json.Key("sha256");
    // The sha256 follows the copy: null without a quarantine copy, otherwise a 64-character hex
    // value, here all 'b'.
    if (d.copy.empty()) {
      json.Null();
    } else {
      json.Utf8(std::string(64, 'b'));
    }
    // The true argument is passed to BeginArray, as for the single-line objects in JsonRoundTrip.
    json.Key("processIds").BeginArray(true);
    for (const std::uint32_t pid : d.processIds) json.Count(pid);
    json.EndArray().EndObject();
  }
  json.EndArray().EndObject();
  // The trailing newline matches a record file ending in a line break. The memory-findings test
  // relies on the last '}' being the outer object's.
  return json.Text() + "\n";
}

// Three detections: a file gone before it could be copied, one copied in two
// processes whose deletion failed, one under a hostile name that could not
// be confirmed.
RunResult ThreatRun() {
  // The fields set here are the ones FormatJson and FormatSummary read in these tests; the others
  // keep their defaults.
  RunResult run;
  run.status = StatusThreatsFound;
  // Found 3, cleaned 1, so the report's left is 2 and the exit code is ExitThreatsLeft.
  run.statusText = L"3:1";
  run.total = 17;
  run.reached = 17;
  run.logPath = L"C:\\suite\\log\\memScan.log";
  run.quarantineFolder = L"C:\\suite\\virBackup\\";
  // The library date 20240229 comes out in the JSON as "2024-02-29".
  run.library = {true, 5, 20240229};
  run.owner = kOwner;
  run.recordBytes =
      RecordText(kRunId, {{L"C:\\Temp\\\u00e9vil.dll", L"Trojan.Caf\u00e9", "already_gone", L"", {7}},
                          {L"C:\\x\\b.dll", L"Worm.B", "quarantined_not_deleted", L"b.dll.mvr", {1234, 1240}},
                          {kHostilePath, L"Odd\"Name\\", "file_unconfirmed", L"", {1240}}});
  // Only 1234 has a name. 1240 and 7 were not running when the run began, so their names come out
  // null.
  run.processNames = {{1234, L"victim.exe"}};
  return run;
}

TEST(RunReport, JsonCarriesStatusCountsAndDetectionsFromTheRunRecord) {
  const RunResult run = ThreatRun();
  // FormatJson returns wide text; it is converted to UTF-8 before the suite's parser reads it. A
  // null log pointer means no scan log, so logRead is false.
  const auto json = hosttest::ParseJson(hosttest::Utf8(FormatJson(run, nullptr)));
  ASSERT_TRUE(json.has_value());
  const auto schema = hosttest::HostResultSchema();
  ASSERT_TRUE(schema.has_value()) << "zqscan-result.schema.json unreadable";
  // An empty list of messages means the output passes the schema file.
  EXPECT_EQ(hosttest::ValidateJson(*json, *schema), std::vector<std::string>{});
  EXPECT_EQ((*json)["schemaVersion"].number, kJsonSchemaVersion);
  EXPECT_EQ((*json)["status"].string, "threats_found");
  // The numeric status is passed through next to its name.
  EXPECT_EQ((*json)["statusCode"].number, 34);
  EXPECT_EQ((*json)["exitCode"].number, ExitThreatsLeft);
  EXPECT_EQ((*json)["processes"]["listed"].number, 17);
  // runningAfter is taken from the record's processesRunningAfterPass, 15, not from the run's
  // totals.
  EXPECT_EQ((*json)["processes"]["runningAfter"].number, 15) << "the record's count";
  EXPECT_EQ((*json)["found"].number, 3);
  EXPECT_EQ((*json)["cleaned"].number, 1);
  // left is found minus cleaned from the status text, 3 - 1.
  EXPECT_EQ((*json)["left"].number, 2);
  // The distinct pids across all detections are 7, 1234 and 1240, so three infected processes.
  EXPECT_EQ((*json)["infectedProcesses"].number, 3);
  EXPECT_EQ((*json)["signatures"]["libraryDate"].string, "2024-02-29");
  EXPECT_FALSE((*json)["logRead"].boolean) << "the report needs no log";
  const auto& detections = (*json)["detections"].array;
  ASSERT_EQ(detections.size(), 3u);
  EXPECT_EQ(detections[0]["virusName"].string, hosttest::Utf8(L"Trojan.Caf\u00e9"));
  EXPECT_EQ(detections[0]["path"].string, hosttest::Utf8(L"C:\\Temp\\\u00e9vil.dll"));
  // already_gone counts as cleaned although nothing was copied.
  EXPECT_TRUE(detections[0]["cleaned"].boolean);
  EXPECT_EQ(detections[0]["outcome"].string, "already_gone");
  EXPECT_EQ(detections[0]["quarantineCopy"].kind, Json::Kind::Null);
  EXPECT_FALSE(detections[1]["cleaned"].boolean);
  EXPECT_EQ(detections[1]["outcome"].string, "quarantined_not_deleted");
  EXPECT_EQ(detections[1]["quarantineCopy"].string, "b.dll.mvr");
  EXPECT_EQ(detections[1]["sha256"].string, std::string(64, 'b'));
  // Each processIds entry becomes an object with pid and name.
  const auto& processes = detections[1]["processes"].array;
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_EQ(processes[0]["pid"].number, 1234);
  EXPECT_EQ(processes[0]["name"].string, "victim.exe");
  EXPECT_EQ(processes[1]["pid"].number, 1240);
  EXPECT_EQ(processes[1]["name"].kind, Json::Kind::Null) << "not running when the run began";
  // The hostile name comes through exactly, unpaired surrogate included.
  EXPECT_EQ(WideFromUtf8(detections[2]["path"].string), kHostilePath);
  EXPECT_EQ(detections[2]["virusName"].string, "Odd\"Name\\");
  // The record's file_unconfirmed is reported under the host's own outcome name not_quarantined,
  // with cleaned false.
  EXPECT_EQ(detections[2]["outcome"].string, "not_quarantined") << "file_unconfirmed keeps the file";

  // The third argument is the verbose switch. With false, the summary leaves out the log lines, as
  // the stopped-run test shows.
  const std::wstring summary = FormatSummary(run, nullptr, false);
  // The copy's full path is the run's quarantine folder followed by the record's copy name.
  EXPECT_NE(summary.find(L"quarantined, but the file could NOT be deleted; copy C:\\suite\\virBackup\\b.dll.mvr"),
            std::wstring::npos)
      << hosttest::Utf8(summary);
  EXPECT_NE(summary.find(L"could NOT be read to confirm it"), std::wstring::npos) << hosttest::Utf8(summary);
  EXPECT_NE(summary.find(L"15 were still running afterwards"), std::wstring::npos) << hosttest::Utf8(summary);
}

// Code found in memory outside the module lists: injected code whose
// process was spared, and a hidden module whose file was handled. Both are
// in --json (valid by the schema) and in the summary, with the process
// counted among the infected ones.
TEST(RunReport, MemoryFindingsAreShownWithTheirProcessAndRegion) {
  // Starts from ThreatRun and raises found to 4 to count the extra memory finding.
  RunResult run = ThreatRun();
  run.statusText = L"4:1";
  // recordBytes is optional; ThreatRun always sets it, so the dereference is valid.
  std::string& record = *run.recordBytes;
  // RecordText's output ends in "}\n", so the last '}' closes the outer object. The text is
  // inserted just before it.
  const std::size_t end = record.rfind('}');
  ASSERT_NE(end, std::string::npos);
  // The leading comma joins the array after detections. The first finding is injected code with no
  // file path in pid 1234. The second is a hidden module in pid 99, which is not otherwise in the
  // run.
  record.insert(end,
                ",\"memoryFindings\": ["
                "{\"processId\": 1234, \"kind\": \"injected_code\", \"base\": 140694844080128, \"size\": 4096, "
                "\"protection\": 64, \"virusName\": \"Inj.A\", \"path\": null, "
                "\"outcome\": \"memory_only_process_kept\", \"outcomeCode\": 11},"
                "{\"processId\": 99, \"kind\": \"hidden_module\", \"base\": 6442450944, \"size\": 102400, "
                "\"protection\": 32, \"virusName\": \"Worm.B\", \"path\": \"C:\\\\x\\\\b.dll\", "
                "\"outcome\": \"quarantined_not_deleted\", \"outcomeCode\": 7}]\n");

  const auto json = hosttest::ParseJson(hosttest::Utf8(FormatJson(run, nullptr)));
  ASSERT_TRUE(json.has_value());
  const auto schema = hosttest::HostResultSchema();
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(hosttest::ValidateJson(*json, *schema), std::vector<std::string>{});
  EXPECT_EQ((*json)["found"].number, 4);
  // Memory findings add their processes to the infected count: 7, 1234 and 1240 from detections
  // plus 99.
  EXPECT_EQ((*json)["infectedProcesses"].number, 4) << "7, 1234, 1240 and 99";
  const auto& findings = (*json)["memoryFindings"].array;
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0]["kind"].string, "injected_code");
  // The record's processId becomes pid. The name is looked up in processNames as for detections.
  EXPECT_EQ(findings[0]["pid"].number, 1234);
  EXPECT_EQ(findings[0]["processName"].string, "victim.exe");
  // The base is compared as a double. 140694844080128 is below 2^53, so the value is exact.
  EXPECT_EQ(findings[0]["base"].number, 140694844080128.0);
  EXPECT_EQ(findings[0]["protection"].number, 64);
  EXPECT_EQ(findings[0]["path"].kind, Json::Kind::Null);
  // memory_only_process_kept is not cleaned and is reported as not_quarantined.
  EXPECT_FALSE(findings[0]["cleaned"].boolean);
  EXPECT_EQ(findings[0]["outcome"].string, "not_quarantined");
  EXPECT_EQ(findings[1]["kind"].string, "hidden_module");
  EXPECT_EQ(findings[1]["path"].string, "C:\\x\\b.dll");
  EXPECT_EQ(findings[1]["outcome"].string, "quarantined_not_deleted");

  const std::wstring summary = FormatSummary(run, nullptr, false);
  // The summary shows base and protection in hex, e.g. 140694844080128 as 0x7ff612340000 and 64 as
  // 0x40. The size stays decimal, and each finding's further lines are indented six spaces.
  EXPECT_NE(summary.find(L"Inj.A  injected code at 0x7ff612340000 (4096 bytes, protection 0x40)\n"
                         L"      in process 1234 (victim.exe)\n"
                         L"      the process could NOT be ended"),
            std::wstring::npos)
      << hosttest::Utf8(summary);
  // A hidden module gives its mapped file path on its second line.
  EXPECT_NE(summary.find(L"Worm.B  hidden module at 0x180000000 (102400 bytes, protection 0x20)\n"
                         L"      mapped from C:\\x\\b.dll\n"),
            std::wstring::npos)
      << hosttest::Utf8(summary);
}

// A record that is not this run's, or not a whole record, is shown as none:
// no coverage, no detections, and the summary says why.
TEST(RunReport, RecordOfAnotherRunOrBrokenRecordIsNotShownAsThisRuns) {
  const RunResult good = ThreatRun();
  const std::string ownText = *good.recordBytes;
  // The runId differs from the owner only in the last hex digit of the second part.
  const std::string otherProcess =
      RecordText("1234-01dc00000000abce/01dc00000000ffff", {{L"C:\\a.dll", L"X", "already_gone", L"", {1}}});
  // The runId differs only in the leading process id.
  const std::string otherId =
      RecordText("4321-01dc00000000abcd/01dc00000000ffff", {{L"C:\\a.dll", L"X", "already_gone", L"", {1}}});
  std::string noPath = ownText;
  // Renaming the first "path" key leaves a record whose first detection lacks its path; that is
  // enough to reject the whole record.
  noPath.replace(noPath.find("\"path\""), 6, "\"gone\"");
  std::string noDetections = ownText;
  // Renaming the "detections" key leaves a well-formed record without its detection list.
  noDetections.replace(noDetections.find("\"detections\""), 12, "\"elsewhere\"");
  // The final case "{" is not a complete JSON value at all.
  for (const std::string& text : {otherProcess, otherId, noPath, noDetections, std::string("{")}) {
    // Each case starts from a copy of the good run, so only recordBytes differs.
    RunResult run = good;
    run.recordBytes = text;
    const auto json = hosttest::ParseJson(hosttest::Utf8(FormatJson(run, nullptr)));
    ASSERT_TRUE(json.has_value()) << text;
    EXPECT_EQ(hosttest::ValidateJson(*json, *hosttest::HostResultSchema()), std::vector<std::string>{});
    // coverage is null whenever the record is rejected, not only when it lacks coverage fields.
    EXPECT_EQ((*json)["coverage"].kind, Json::Kind::Null) << text;
    EXPECT_TRUE((*json)["detections"].array.empty()) << text;
    // found still comes from the status text, 3, even though no detection is shown.
    EXPECT_EQ((*json)["found"].number, 3) << "the status still counts";
    EXPECT_NE(FormatSummary(run, nullptr, false).find(L"Run record: unreadable or of another run"), std::wstring::npos);
  }
}

// Whatever the writer writes, the host's reader reads back to the same text:
// both layouts, and strings built to break escaping.
TEST(JsonRoundTrip, HostileStringsComeBackExactly) {
  // Entry 3 ends with a NUL character, which the std::wstring holds because it is appended.
  // Entries 6 to 8 carry unpaired or reversed surrogates, which the writer must escape and the
  // reader must return unchanged.
  const std::wstring strings[] = {
      L"",
      L"plain",
      L"\"quoted\" and \\back\\slashed\\",
      std::wstring(L"controls \x01\x08\x0c\n\r\t\x1f end\x7f") + wchar_t(0),
      L"\u00e9\u00df \u4e2d\u6587 \u0100\u0101 (outside code page 1252)",
      L"non-BMP \U0001F600\U00010000\U0010FFFF",
      std::wstring(L"lone high ") + wchar_t(0xD800) + L" and low " + wchar_t(0xDFFF),
      std::wstring(L"reversed pair ") + wchar_t(0xDC00) + wchar_t(0xD800),
      std::wstring(L"high at the end ") + wchar_t(0xDBFF),
      kHostilePath,
  };
  // Both layouts must read back the same, so indentation and line breaks cannot break string
  // contents.
  for (const JsonWriter::Layout layout : {JsonWriter::Layout::Compact, JsonWriter::Layout::Indented}) {
    JsonWriter json(layout);
    json.BeginObject().Key("items").BeginArray();
    // BeginObject(true) is used for every item, in both layouts.
    for (const std::wstring& text : strings) json.BeginObject(true).Key("s").String(text).EndObject();
    json.EndArray().EndObject();
    // ReadJson is the host's reader, not the suite's ParseJson.
    const auto read = ReadJson(json.Text());
    ASSERT_TRUE(read.has_value()) << json.Text();
    const auto& items = (*read)["items"].array;
    // The item count is checked before the loop indexes items by position.
    ASSERT_EQ(items.size(), std::size(strings));
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(WideFromUtf8(items[i]["s"].string), strings[i]) << "string " << i << " in " << json.Text();
    }
  }
  // Escapes from other writers: a pair as two escapes is one character.
  const auto pair = ReadJson(R"(["\ud83d\ude00", "\u00E9", "\/"])");
  ASSERT_TRUE(pair.has_value());
  // The two escapes make one non-BMP character, not two lone surrogates.
  EXPECT_EQ(WideFromUtf8(pair->array[0].string), L"\U0001F600");
  EXPECT_EQ(WideFromUtf8(pair->array[1].string), L"\u00e9");
  EXPECT_EQ(pair->array[2].string, "/");
  for (const char* broken : {R"(["\u12"])", R"(["\u12g4"])", "[\"\x01\"]", R"(["\x"])"}) {
    EXPECT_FALSE(ReadJson(broken).has_value()) << broken;
  }
}

TEST(RunReport, StoppedRunSaysHowFarItCameAndIsNeverClean) {
  // Status is clean, but the stop cause must still produce a stopped report.
  RunResult run;
  run.status = StatusClean;
  // The run reached 1 of 34 processes, so notReached is 34 - 1 = 33.
  run.total = 34;
  run.reached = 1;
  run.stoppedBy = StopCause::StopAfter;
  run.library = {true, 5, 20240229};
  const ScanLogReport log = ParseScanLog(MixedLog(), 1252);
  // A parsed log is passed this time, so FormatJson has log data for the report.
  const auto json = hosttest::ParseJson(hosttest::Utf8(FormatJson(run, &log)));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(hosttest::ValidateJson(*json, *hosttest::HostResultSchema()), std::vector<std::string>{});
  EXPECT_EQ((*json)["status"].string, "stopped");
  EXPECT_EQ((*json)["exitCode"].number, ExitStopped);
  EXPECT_EQ((*json)["stoppedBy"].string, "stop-after");
  EXPECT_EQ((*json)["processes"]["reached"].number, 1);
  EXPECT_EQ((*json)["processes"]["notReached"].number, 33);
  const std::wstring summary = FormatSummary(run, &log, false);
  // The stop wording must come before any clean wording, so the summary cannot start as a clean
  // result.
  EXPECT_FALSE(summary.starts_with(L"Result: clean")) << hosttest::Utf8(summary);
  EXPECT_NE(summary.find(L"STOPPED by --stop-after after 1 of 34 processes"), std::wstring::npos)
      << hosttest::Utf8(summary);
  // "  | " is the prefix log lines get in the summary. They appear only when the verbose argument
  // is true.
  EXPECT_EQ(summary.find(L"  | "), std::wstring::npos) << "the log only with --verbose";
  EXPECT_NE(FormatSummary(run, &log, true).find(L"  | "), std::wstring::npos);
}

// A record laid out as the plug-in writes it (two spaces per level).
constexpr char kCoverageRecord[] = R"({
  "engineLibraryDate": 20261201,
  "stopped": false,
  "processes": {
    "listed": 12,
    "scanned": 9,
    "skipped": {
      "couldNotOpen": 2,
      "couldNotListModules": 0,
      "otherBitness": 1,
      "endedDuringScan": 0,
      "beyondListLimit": 0,
      "outOfMemory": 0
    },
    "notReachedAfterStop": 0
  },
  "modules": {
    "scanned": 140,
    "notReadable": 1,
    "notReadableByReason": {
      "noModuleInformation": 0,
      "readFailed": 1,
      "shortRead": 0,
      "emptyImage": 0,
      "processEnded": 0,
      "noMemory": 0,
      "engineFailed": 0
    },
    "notReadableList": [
      {"processId": 40, "path": "C:\\x\\\u00e9.dll", "reason": "readFailed"}
    ],
    "notReadableListComplete": true
  },
  "distinctFilesScanned": 61,
  "runId": "1234-01dc00000000abcd/01dc00000000ffff",
  "processesRunningAfterPass": 11,
  "detections": []
}
)";

// Replaces ThreatRun's record with kCoverageRecord, whose runId matches kOwner, so the record is
// accepted and its coverage read.
TEST(RunReport, CoverageRecordShowsScannedOfListedAndWhyTheRestWasNot) {
  RunResult run = ThreatRun();
  run.recordBytes = kCoverageRecord;
  const ScanLogReport log = ParseScanLog(MixedLog(), 1252);
  const auto json = hosttest::ParseJson(hosttest::Utf8(FormatJson(run, &log)));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(hosttest::ValidateJson(*json, *hosttest::HostResultSchema()), std::vector<std::string>{});
  const Json& coverage = (*json)["coverage"];
  // Listed 12, scanned 9; the 3 not scanned are split into 2 could not be opened and 1 of the
  // other bitness.
  EXPECT_EQ(coverage["processesListed"].number, 12);
  EXPECT_EQ(coverage["processesScanned"].number, 9);
  EXPECT_EQ(coverage["processesNotScanned"]["couldNotOpen"].number, 2);
  EXPECT_EQ(coverage["processesNotScanned"]["otherBitness"].number, 1);
  // Zero-count reasons are left out, so only couldNotOpen and otherBitness appear.
  EXPECT_EQ(coverage["processesNotScanned"].object.count("endedDuringScan"), 0u) << "only reasons that occurred";
  EXPECT_EQ(coverage["modulesNotReadableByReason"]["readFailed"].number, 1);
  EXPECT_EQ(coverage["distinctFilesScanned"].number, 61);
  const std::wstring summary = FormatSummary(run, &log, false);
  // otherBitness is phrased as "64-bit" in the summary.
  EXPECT_NE(summary.find(L"Scanned: 9 of 12 listed processes; not scanned: 2 could not be opened, 1 64-bit"),
            std::wstring::npos)
      << hosttest::Utf8(summary);

  // Empty text, an unfinished object, an object without the needed fields and a non-object all
  // give null coverage. The output must still parse.
  for (const char* broken : {"", "{", "{\"processes\":{}}", "[1,2]"}) {
    // The same run object is reused; only the record changes between cases.
    run.recordBytes = broken;
    const auto without = hosttest::ParseJson(hosttest::Utf8(FormatJson(run, &log)));
    ASSERT_TRUE(without.has_value()) << broken;
    EXPECT_EQ((*without)["coverage"].kind, Json::Kind::Null) << broken;
  }
}

TEST(RunReport, SchemaCheckCatchesWhatItPromises) {
  const auto schema = hosttest::HostResultSchema();
  ASSERT_TRUE(schema.has_value());
  const RunResult run = ThreatRun();
  const ScanLogReport log = ParseScanLog(MixedLog(), 1252);
  // The host writes compact JSON, so the search patterns below contain no spaces after colons.
  const std::string good = hosttest::Utf8(FormatJson(run, &log));
  // Each change breaks one promise of the schema.
  const std::vector<std::pair<std::string, std::string>> changes{
      {"\"status\":\"threats_found\"", "\"status\":\"fine\""},
      {"\"schemaVersion\":1", "\"schemaVersion\":2"},
      {"\"left\":2,", ""},
      {"\"found\":3", "\"found\":3,\"extra\":0"},
      {"\"libraryDate\":\"2024-02-29\"", "\"libraryDate\":\"20240229\""},
      {"\"outcome\":\"already_gone\"", "\"outcome\":\"gone\""},
      {"\"listed\":17", "\"listed\":-1"}};
  for (const auto& [from, to] : changes) {
    std::string bad = good;
    const std::size_t at = bad.find(from);
    // A pattern that no longer occurs fails here, instead of silently testing unchanged output.
    ASSERT_NE(at, std::string::npos) << from;
    bad.replace(at, from.size(), to);
    const auto json = hosttest::ParseJson(bad);
    // Each change must still parse, so the failure comes from the schema, not the parser.
    ASSERT_TRUE(json.has_value()) << bad;
    EXPECT_FALSE(hosttest::ValidateJson(*json, *schema).empty()) << from << " -> " << to;
  }
}

// ---- signature library facts ---------------------------------------------

// The host asks the engine for the date and count before a run, but only an
// engine that reports the known interface version takes a scanner there; a
// foreign engine's no-argument exports of those names are never called.
struct FactsCase {
  const char* name;
  // Both names are files in the build's bin folder. With no library file, a text library with one
  // signature is written instead.
  std::wstring engine, library;  // files in the bin folder; library empty: a fixture text library
  // Empty when the engine cannot or must not be asked for a count.
  std::optional<std::int32_t> count;
  // 0 when the engine was not asked for a date.
  std::uint32_t date;
};

class LibraryFactsTest : public testing::TestWithParam<FactsCase> {};

TEST_P(LibraryFactsTest, AskOnlyAnEngineOfTheKnownInterface) {
  const FactsCase& c = GetParam();
  zqtest::TempFolder folder;
  // The trailing backslash makes host a folder prefix for EnginePath and LibraryPath.
  const std::wstring host = folder.Path() + L"\\";
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(c.engine), EnginePath(host)));
  // A fixture library is written when the row names no library file; otherwise the named one is
  // copied.
  ASSERT_TRUE(c.library.empty()
                  ? zqtest::WriteText(LibraryPath(host), zqtest::FixtureLibrary({{"Facts.A", "a1a2a3a4"}}))
                  : zqtest::CopyTo(zqtest::BinPath(c.library), LibraryPath(host)));

  // Reads the facts from the engine and library laid out under host.
  const SignatureLibraryFacts facts = ReadSignatureLibraryFacts(host);
  EXPECT_TRUE(facts.opened);
  EXPECT_EQ(facts.signatureCount, c.count);
  EXPECT_EQ(facts.libraryDate, c.date);
  // The calls file is named after the engine path and records the exports it was asked for, one
  // per line. The search expects no "libdate" line among them.
  const std::string calls = zqtest::ReadText(EnginePath(host) + L".calls.txt");
  EXPECT_EQ(calls.find("\nlibdate\n"), std::string::npos) << calls;
  // After ReadSignatureLibraryFacts returns, no module of that name may remain loaded in the test
  // process.
  EXPECT_EQ(::GetModuleHandleW(L"ZQDataScan.dll"), nullptr) << "the engine stayed loaded";
}

// The suite engine with an empty library reports count 0 and a date. The fixture engine of the
// known interface gives a date but no count. Both foreign engines give neither, so their exports
// are never called.
INSTANTIATE_TEST_SUITE_P(
    Engines, LibraryFactsTest,
    testing::Values(FactsCase{"SuiteEngine", L"ZQDataScan.dll", L"empty.vlb", 0, 20000101},
                    FactsCase{"KnownInterfaceWithoutCount", L"fixture_engine.dll", L"", std::nullopt, 20261214},
                    FactsCase{"Foreign", L"fixture_engine_foreign.dll", L"", std::nullopt, 0},
                    FactsCase{"ForeignUnknownVersion", L"fixture_engine_foreign_v2.dll", L"", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- runs that fail before scanning ----------------------------------------

struct FailureCase {
  const char* name;
  // Which parts LayOutSuite leaves out or replaces; the designated initializers in the table name
  // only what differs.
  hosttest::SuiteParts parts;
  std::wstring arguments;
  // Texts that must all appear in the single stderr line.
  std::vector<std::string> errorMentions;
  // Only runs that reach Start print JSON; for the others with --json, stdout must stay empty.
  const char* jsonStatus = nullptr;  // --json runs that got as far as Start
};

class StartFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(StartFailureTest, ExitsWithOneLineSayingWhatIsWrong) {
  zqtest::TempFolder suite;
  // The suite is laid out with the row's parts before the host is started in it.
  ASSERT_TRUE(hosttest::LayOutSuite(suite, GetParam().parts));
  const hosttest::HostRun run = hosttest::RunHost(suite.Path(), GetParam().arguments);
  // started means the host process could be launched, not that a scan began.
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitFailure));
  // The error must be exactly one line, whatever went wrong.
  const auto lines = hosttest::Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  for (const std::string& mention : GetParam().errorMentions) {
    EXPECT_NE(lines[0].find(mention), std::string::npos) << lines[0];
  }
  // "%1" would show an unfilled system message template.
  EXPECT_EQ(lines[0].find("%1"), std::string::npos) << "a sentence, not a system template";
  // The scan log is absent, so the failure was reported before any scan.
  EXPECT_FALSE(zqtest::FileExists(suite / L"log\\memScan.log")) << "no run may have started";
  if (GetParam().jsonStatus != nullptr) {
    const auto json = hosttest::ParseJson(run.out);
    ASSERT_TRUE(json.has_value()) << run.out;
    EXPECT_EQ((*json)["status"].string, GetParam().jsonStatus);
    EXPECT_EQ((*json)["exitCode"].number, ExitFailure);
  } else if (GetParam().arguments == L"--json") {
    EXPECT_TRUE(run.out.empty()) << "no JSON for a run that never started: " << run.out;
  }
}

// The missing library is the only row that got far enough to print JSON, with status
// engine_unavailable. The bad argument names itself and points to --help. The empty library names
// its path inside the suite, and a text file in the plug-in's place is called an invalid 32-bit
// DLL.
INSTANTIATE_TEST_SUITE_P(
    Table, StartFailureTest,
    testing::Values(FailureCase{"MissingPlugin", {.plugin = false}, L"", {"plug-in missing", "WyMemScan.dll"}},
                    FailureCase{"MissingPluginJson", {.plugin = false}, L"--json", {"WyMemScan.dll"}},
                    FailureCase{"MissingEngine", {.engine = false}, L"", {"engine unavailable", "ZQDataScan.dll"}},
                    FailureCase{"MissingLibrary",
                                {.library = false},
                                L"--json",
                                {"engine unavailable", "zqdata.vlb"},
                                "engine_unavailable"},
                    FailureCase{"BadArgument", {}, L"--frobnicate", {"--frobnicate", "--help"}},
                    FailureCase{"EmptyLibrary",
                                {.libraryFile = L"empty.vlb"},
                                L"--json",
                                {"holds no signatures", "zq\\kernel\\zqdata.vlb"}},
                    FailureCase{"PluginNoDll", {.pluginIsText = true}, L"", {"is not a valid 32-bit Windows DLL"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- restore ---------------------------------------------------------------

std::vector<std::uint8_t> EveryByteTwice() {
  // 512 bytes: every byte value appears once in each round.
  std::vector<std::uint8_t> bytes;
  for (int round = 0; round < 2; ++round) {
    // 7 is odd, so value * 7 taken mod 256 reaches each of the 256 values exactly once. Adding
    // round shifts the second pass by one, so the two halves differ.
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<std::uint8_t>(value * 7 + round));
  }
  return bytes;
}

std::vector<std::uint8_t> Scrambled(std::vector<std::uint8_t> bytes) {
  // XOR with a fixed key undoes itself. The same helper writes a quarantine copy and also gives
  // the bytes the copy must still hold after a restore.
  for (auto& byte : bytes) byte ^= kQuarantineScrambleKey;
  return bytes;
}

struct NameCase {
  const wchar_t* quarantineName;
  // The copy name with ".mvr" removed, and with any copy number before it removed.
  const wchar_t* originalName;  // empty: not a quarantine file name
};

class OriginalNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(OriginalNameTest, UndoesTheQuarantineNaming) {
  // The tables give OriginalFileName an empty result for names that are not quarantine names.
  EXPECT_EQ(OriginalFileName(GetParam().quarantineName), GetParam().originalName);
}

// Every name the plug-in gives a copy leads back to the original name.
TEST(OriginalNameTest, ReversesEveryCopyName) {
  // The originals include one whose last part is a number ("setup.1"), one without an extension
  // and one with several dots. Only the copy number added by QuarantineCopyName may be removed.
  for (const wchar_t* original : {L"evil.dll", L"setup.1", L"noext", L"a.b.c.exe"}) {
    for (std::uint32_t copy : {1u, 2u, 17u}) {
      EXPECT_EQ(OriginalFileName(QuarantineCopyName(original, copy)), original) << copy;
    }
  }
}

// ".MVR" matches case-insensitively. ".2" is a copy number, and in "setup.1.1.mvr" only the last
// number goes. A name ending in something else, or one that is only ".mvr", gives an empty result.
INSTANTIATE_TEST_SUITE_P(Table, OriginalNameTest,
                         testing::Values(NameCase{L"evil.dll.mvr", L"evil.dll"}, NameCase{L"EVIL.DLL.MVR", L"EVIL.DLL"},
                                         NameCase{L"evil.dll.2.mvr", L"evil.dll"},
                                         NameCase{L"setup.1.1.mvr", L"setup.1"}, NameCase{L"evil.dll", L""},
                                         NameCase{L"evil.dll.mvr.txt", L""}, NameCase{L".mvr", L""}),
                         [](const auto& info) { return zqtest::RowName(info.index, info.param.quarantineName); });

class RestoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The restore command needs none of the scan parts, so the suite is laid out without the
    // plug-in, engine and library.
    ASSERT_TRUE(hosttest::LayOutSuite(suite_, {.plugin = false, .engine = false, .library = false}));
    ASSERT_TRUE(zqtest::MakeFolders(suite_ / L"virBackup"));
    // The quarantine file holds the scrambled original and has no index line; tests that need one
    // add it in IndexedRestoreTest.
    ASSERT_TRUE(zqtest::WriteBytes(quarantine_, Scrambled(original_)));
  }
  // The host runs with work_ as its current folder, so default and relative destinations land
  // there.
  hosttest::HostRun Restore(const std::wstring& arguments) {
    return hosttest::RunHost(suite_.Path(), L"restore " + arguments, work_.Path());
  }

  // Members are initialized in declaration order, so suite_ must stay above quarantine_, which is
  // built from its path.
  zqtest::TempFolder suite_;
  zqtest::TempFolder work_;
  const std::wstring quarantine_ = suite_ / L"virBackup\\evil.dll.mvr";
  // 512 bytes, which the damage cases below truncate to 511 and 0.
  const std::vector<std::uint8_t> original_ = EveryByteTwice();
};

// A copy that the index does not describe is restored only on request.
TEST_F(RestoreTest, RestoresTheOriginalBytesUnderTheOriginalNameOnlyWhenUncheckedIsGiven) {
  // Without an index line and without --unchecked, nothing is written. The one-line refusal names
  // the flag and the default destination: the original name in the current folder.
  const auto refused = Restore(L"\"" + quarantine_ + L"\"");
  EXPECT_EQ(refused.exitCode, static_cast<DWORD>(ExitFailure));
  ASSERT_EQ(hosttest::Lines(refused.err).size(), 1u) << refused.err;
  EXPECT_NE(refused.err.find("--unchecked"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(hosttest::Utf8(work_ / L"evil.dll")), std::string::npos) << "says where it would write";
  EXPECT_FALSE(zqtest::FileExists(work_ / L"evil.dll"));

  const auto run = Restore(L"--unchecked \"" + quarantine_ + L"\"");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitClean)) << run.err;
  EXPECT_EQ(zqtest::ReadBytes(work_ / L"evil.dll"), original_);
  // A restore writes a new file and leaves the quarantine copy as it was.
  EXPECT_EQ(zqtest::ReadBytes(quarantine_), Scrambled(original_)) << "the quarantine file stays";
}

TEST_F(RestoreTest, RestoresIntoAGivenFolderOrFile) {
  ASSERT_TRUE(zqtest::MakeFolders(work_ / L"into"));
  // An existing folder as output receives the original name inside it; any other path is used as
  // the file name itself.
  EXPECT_EQ(Restore(L"--unchecked \"" + quarantine_ + L"\" \"" + work_ / L"into" + L"\"").exitCode, 0u);
  EXPECT_EQ(zqtest::ReadBytes(work_ / L"into\\evil.dll"), original_);
  EXPECT_EQ(Restore(L"--unchecked \"" + quarantine_ + L"\" \"" + work_ / L"named.bin" + L"\"").exitCode, 0u);
  EXPECT_EQ(zqtest::ReadBytes(work_ / L"named.bin"), original_);
}

// A drive whose root is itself a link (under Wine every drive is: Z: is the
// Unix "/"): its root is where a path starts, not a link on the way, so a
// destination on it is written.
TEST_F(RestoreTest, RestoresOnADriveWhoseRootIsALink) {
  using UnixFileName = char*(CDECL*)(const wchar_t*);
  // The function is looked up by name in kernel32. It is found only under Wine, and its absence
  // leads to the skip below.
  const auto unixFileName = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  const DWORD root = ::GetFileAttributesW(L"Z:\\");
  // Runs only where drive Z: exists and its root carries the reparse-point attribute.
  if (unixFileName == nullptr || root == INVALID_FILE_ATTRIBUTES || !(root & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GTEST_SKIP() << "no drive Z: whose root is a link";
  }
  // The returned buffer is heap memory, freed below with HeapFree on the process heap.
  char* unixPath = unixFileName(work_.Path().c_str());
  ASSERT_NE(unixPath, nullptr);
  std::wstring onZ = L"Z:";
  // Each byte is widened on its own and slashes become backslashes, giving a Z: path to the work
  // folder.
  for (const char* c = unixPath; *c; ++c) onZ += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
  ::HeapFree(::GetProcessHeap(), 0, unixPath);
  // Wine names C: through the prefix's link "dosdevices\c:"; the same folder
  // without that link on the way:
  const std::wstring viaDevice = L"\\dosdevices\\c:\\";
  // Replacing the linked component leaves only Z:'s own root as a link on the path, which is the
  // case under test.
  if (const auto at = onZ.find(viaDevice); at != std::wstring::npos) onZ.replace(at, viaDevice.size(), L"\\drive_c\\");

  const auto run = Restore(L"--unchecked \"" + quarantine_ + L"\" \"" + onZ + L"\\viaZ.bin\"");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitClean)) << run.err;
  // The file is read back through the work folder's usual path, showing both paths reach the same
  // folder.
  EXPECT_EQ(zqtest::ReadBytes(work_ / L"viaZ.bin"), original_);
}

TEST_F(RestoreTest, RefusesToOverwriteWithoutForce) {
  const std::vector<std::uint8_t> precious{'k', 'e', 'e', 'p'};
  // A file with the destination's name already exists and must survive the refusal byte for byte.
  ASSERT_TRUE(zqtest::WriteBytes(work_ / L"evil.dll", precious));
  const auto refused = Restore(L"--unchecked \"" + quarantine_ + L"\"");
  EXPECT_EQ(refused.exitCode, static_cast<DWORD>(ExitFailure));
  ASSERT_EQ(hosttest::Lines(refused.err).size(), 1u) << refused.err;
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_EQ(zqtest::ReadBytes(work_ / L"evil.dll"), precious);

  // With --force the same destination is overwritten with the original bytes.
  const auto forced = Restore(L"--unchecked --force \"" + quarantine_ + L"\"");
  EXPECT_EQ(forced.exitCode, static_cast<DWORD>(ExitClean)) << forced.err;
  EXPECT_EQ(zqtest::ReadBytes(work_ / L"evil.dll"), original_);
}

TEST_F(RestoreTest, RefusesWhatIsNotAQuarantineFile) {
  ASSERT_TRUE(zqtest::WriteBytes(work_ / L"plain.dll", original_));
  // A file without the quarantine suffix is refused even with --unchecked. A missing .mvr file is
  // refused without it.
  for (const std::wstring& arguments : {std::wstring(L"--unchecked plain.dll"), std::wstring(L"nowhere.dll.mvr")}) {
    const auto run = Restore(arguments);
    EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitFailure)) << hosttest::Utf8(arguments);
    EXPECT_EQ(hosttest::Lines(run.err).size(), 1u) << run.err;
  }
  // The missing copy's original name must not appear in the work folder.
  EXPECT_FALSE(zqtest::FileExists(work_ / L"nowhere.dll"));
}

// ---- restore with the quarantine index ------------------------------------

class IndexedRestoreTest : public RestoreTest {
 protected:
  void SetUp() override {
    // Keeps the base setup, including the scrambled copy with no index line, then adds the index.
    RestoreTest::SetUp();
    // The original path is inside the "gone" folder, which exists but holds no file, so a restore
    // there can be observed.
    ASSERT_TRUE(zqtest::MakeFolders(work_ / L"gone"));
    Sha256 hash;
    hash.Update(original_);
    // The entry records the copy name, the original path, the virus name, a time, the original
    // size, the SHA-256 of the original bytes in hex and a final number. The size and hash are
    // what a restore checks the unscrambled copy against.
    entry_ = {"evil.dll.mvr",   hosttest::Utf8(originalPath_), "Worm.Evil", "2026-12-14T22:40:00Z",
              original_.size(), Sha256::Hex(hash.Finish()),    4321};
    // The index gets exactly this one line; the forged-line test appends a second.
    ASSERT_TRUE(zqtest::WriteText(suite_ / L"virBackup\\quarantine.index", FormatQuarantineIndexLine(entry_)));
  }
  // Lists plain files in a folder, skipping subfolders, "." and "..". A folder that cannot be
  // searched gives an empty list.
  std::vector<std::wstring> FilesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    // UniqueFind owns the search handle and ends the search when it goes out of scope.
    const UniqueFind search(::FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (!search) return names;
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(found.cFileName);
    } while (::FindNextFileW(search.get(), &found));
    return names;
  }

  const std::wstring originalPath_ = work_ / L"gone\\evil.dll";
  QuarantineIndexEntry entry_;
};

TEST_F(IndexedRestoreTest, RestoresToTheOriginalPathOnlyWithConsentAfterCheckingSizeAndHash) {
  // The index names an original path, but writing there needs --to-original. The refusal shows
  // that path so the user can see where it would write.
  const auto refused = Restore(L"evil.dll.mvr");
  EXPECT_EQ(refused.exitCode, static_cast<DWORD>(ExitFailure));
  ASSERT_EQ(hosttest::Lines(refused.err).size(), 1u) << refused.err;
  EXPECT_NE(refused.err.find("--to-original"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(hosttest::Utf8(originalPath_)), std::string::npos) << "says where it would write";
  EXPECT_FALSE(zqtest::FileExists(originalPath_));

  const auto run = Restore(L"evil.dll.mvr --to-original");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitClean)) << run.err;
  // The first stdout line states both the copy and the destination, before any check results.
  EXPECT_EQ(hosttest::Lines(run.out).at(0),
            "Restoring " + hosttest::Utf8(quarantine_) + " to " + hosttest::Utf8(originalPath_))
      << "where it writes comes first";
  EXPECT_EQ(zqtest::ReadBytes(originalPath_), original_);
  // The output confirms the hash of the unscrambled bytes matched the index.
  EXPECT_NE(run.out.find("SHA-256 match"), std::string::npos) << run.out;
  EXPECT_EQ(zqtest::ReadBytes(quarantine_), Scrambled(original_)) << "the copy stays";
}

struct DamageCase {
  const char* name;
  // The copy is resized to this many bytes before writing: 511 and 0 cut it short, and 512 keeps
  // all of it.
  std::size_t keep;     // bytes of the copy kept
  // Index of the byte to change, or std::string::npos to change none.
  std::size_t flipAt;   // byte changed, or npos
  const char* mention;  // in the refusal
};

class DamagedCopyTest : public IndexedRestoreTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedCopyTest, IsRefusedAndLeavesNothingBehind) {
  // Starts from a correct copy, so each case differs from a good restore by one kind of damage
  // only.
  std::vector<std::uint8_t> copy = Scrambled(original_);
  copy.resize(GetParam().keep);
  // XOR with 0x20 flips a single bit, keeping the size equal so only the hash can catch it.
  if (GetParam().flipAt != std::string::npos) copy[GetParam().flipAt] ^= 0x20;
  ASSERT_TRUE(zqtest::WriteBytes(quarantine_, copy));
  const auto run = Restore(L"evil.dll.mvr --to-original");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitFailure));
  const auto lines = hosttest::Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find(GetParam().mention), std::string::npos) << lines[0];
  // The destination folder must stay empty: no restored file and no temporary file from a write
  // that was abandoned.
  EXPECT_TRUE(FilesIn(work_ / L"gone").empty()) << "neither the file nor a temporary one";
}

// A wrong size is reported as damage. A full-size copy with one flipped bit, at byte 300 of 512,
// is reported as altered.
INSTANTIATE_TEST_SUITE_P(Table, DamagedCopyTest,
                         testing::Values(DamageCase{"Truncated", 511, std::string::npos, "is damaged"},
                                         DamageCase{"Empty", 0, std::string::npos, "is damaged"},
                                         DamageCase{"Altered", 512, 300, "has been altered"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IndexedRestoreTest, RefusesACopyOntoItselfAndAFolder) {
  // The destination is the quarantine file itself; --force does not allow it, and the copy must
  // stay unchanged.
  const auto self = Restore(L"evil.dll.mvr \"" + quarantine_ + L"\" --force");
  EXPECT_EQ(self.exitCode, static_cast<DWORD>(ExitFailure));
  EXPECT_NE(self.err.find("onto itself"), std::string::npos) << self.err;
  EXPECT_EQ(zqtest::ReadBytes(quarantine_), Scrambled(original_));

  // The input is the quarantine folder, not a file; it is refused before anything is read.
  const auto folder = Restore(L"\"" + suite_ / L"virBackup" + L"\"");
  EXPECT_EQ(folder.exitCode, static_cast<DWORD>(ExitFailure));
  EXPECT_NE(folder.err.find("is a folder"), std::string::npos) << folder.err;
}

// Whoever can write the quarantine folder can append a line that passes its
// check. Such a line sends the copy where it says only with consent, and the
// refusal shows the path, so that the person asked can see what it is.
TEST_F(IndexedRestoreTest, ForgedLineNeverWritesWithoutConsent) {
  const std::wstring hijack = work_ / L"gone\\version.dll";
  // The forged line copies the real one, so size and hash match the copy; only the original path
  // differs.
  QuarantineIndexEntry forged = entry_;
  forged.originalPath = hosttest::Utf8(hijack);
  const std::string index = zqtest::ReadText(suite_ / L"virBackup\\quarantine.index");
  // The forged line is appended after the real one, so the index now holds two lines for the same
  // copy.
  ASSERT_TRUE(zqtest::WriteText(suite_ / L"virBackup\\quarantine.index", index + FormatQuarantineIndexLine(forged)));

  // No --to-original: the host must refuse and show the forged destination in its message.
  const auto run = Restore(L"evil.dll.mvr");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitFailure));
  EXPECT_NE(run.err.find(hosttest::Utf8(hijack)), std::string::npos) << run.err;
  EXPECT_FALSE(zqtest::FileExists(hijack));
  // Neither path may be written, whichever line the host chose.
  EXPECT_FALSE(zqtest::FileExists(originalPath_));
}

struct DestinationCase {
  const char* name;
  // "<link>" is replaced by the linked folder's path from the environment; other outputs are
  // relative to the work folder.
  std::wstring output;  // relative to the work folder, or a linked folder
  const char* mention;
};

class RefusedDestinationTest : public IndexedRestoreTest, public testing::WithParamInterface<DestinationCase> {};

TEST_P(RefusedDestinationTest, IsRefusedWithAClearMessageAndNothingWritten) {
  wchar_t linked[MAX_PATH] = {};
  // The variable is set by the CTest fixture that creates the link, so the test fails with this
  // hint when run directly.
  ASSERT_GT(::GetEnvironmentVariableW(L"ZQ_LINKED_FOLDER", linked, MAX_PATH), 0u)
      << "run through CTest: its fixture host_linked_folder makes the link";
  std::wstring output = GetParam().output;
  const std::size_t mark = output.find(L"<link>");
  // 6 is the length of "<link>".
  if (mark != std::wstring::npos) output.replace(mark, 6, linked);
  // A backslash right before the closing quote would escape it.
  const std::wstring quoted = L"\"" + output + (output.ends_with(L'\\') ? L"\\\"" : L"\"");
  // --force is passed so a refusal cannot come from an existing file, only from the destination's
  // kind.
  const auto run = Restore(L"evil.dll.mvr " + quoted + L" --force");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitFailure));
  const auto lines = hosttest::Lines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find(GetParam().mention), std::string::npos) << lines[0];
  // No file may appear in the work folder, such as the stream's host file "x.txt" or a partial
  // write.
  EXPECT_TRUE(FilesIn(work_.Path()).empty()) << "nothing written beside the refused destination";
  // The "elsewhere" folder in the linked folder must stay empty, showing no write went through the
  // link.
  EXPECT_TRUE(FilesIn(std::wstring(linked) + L"\\elsewhere").empty()) << "nothing written through the link";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedDestinationTest,
    testing::Values(DestinationCase{"Stream", L"x.txt:evil.dll", "names a stream"},
                    DestinationCase{"Device", L"CON", "is a device"},
                    DestinationCase{"DeviceWithExtension", L"nul.dll", "is a device"},
                    DestinationCase{"DevicePath", L"\\\\.\\C:\\evil.dll", "device path"},
                    DestinationCase{"BelowLink", L"<link>\\virBackup\\evil.dll", "is a link (reparse point)"},
                    DestinationCase{"IntoLink", L"<link>\\virBackup\\", "is a link (reparse point)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IndexedRestoreTest, ListShowsIndexedCopiesAndThoseWithoutALine) {
  // A second copy with no index line, to check how the list shows unindexed copies.
  ASSERT_TRUE(zqtest::WriteBytes(suite_ / L"virBackup\\old.dll.mvr", Scrambled(original_)));
  // The list needs no scan parts, so it runs in the suite laid out without them.
  const auto run = hosttest::RunHost(suite_.Path(), L"quarantine list");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitClean)) << run.err;
  // Indexed copies show their original path, virus name and hash. The unindexed copy is marked as
  // unchecked, with the hint that restoring it needs --unchecked.
  for (const std::string& text :
       {std::string("evil.dll.mvr"), hosttest::Utf8(originalPath_), std::string("Worm.Evil"), entry_.sha256,
        std::string("old.dll.mvr  (not in the index: unchecked, restore needs --unchecked")}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text << " in\n" << run.out;
  }
}

}  // namespace
