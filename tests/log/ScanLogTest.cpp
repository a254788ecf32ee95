// The scan log written in-process into a temp folder: whole files compared
// byte for byte, the start-time line, outcome classes, long lines, the wait
// for the pass's end, the file's sharing and replacement, code pages.
//
// The log's fresh process count is given as 0 here (NoProcessesRunning), so
// the whole file is known in advance.
#include "LogExpect.h"
#include "TestSupport.h"

#include "log/ScanLog.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace logexpect;

std::uint32_t NoProcessesRunning() { return 0; }

std::unique_ptr<DetectionRecord> Record(const std::wstring& name, const std::wstring& path, std::uint32_t processId,
                                        std::int32_t outcome) {
  auto record = std::make_unique<DetectionRecord>();
  record->virusName = name;
  record->filePath = path;
  record->processId = processId;
  record->outcome = outcome;
  return record;
}

// A log folder in a temp folder of its own, with the log's time bracketed by
// the test's clock.
class LogFolder : public testing::Test {
 protected:
  std::wstring Folder() const { return temp_ / L"log"; }
  std::wstring LogPath() const { return Folder() + L"\\memScan.log"; }

  // Writes the log of `context` as after a pass that has already ended.
  std::string WriteLog(ScanContext& context) {
    UniqueHandle ended(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
    return WriteLogWaitingOn(context, ended.get());
  }

  std::string WriteLogWaitingOn(ScanContext& context, HANDLE passEnded) {
    ::GetLocalTime(&before_);
    EXPECT_EQ(WriteScanLogIn(Folder(), context.detections, passEnded, NoProcessesRunning), 1);
    ::GetLocalTime(&after_);
    return zqtest::ReadText(LogPath());
  }

  // The header the log must carry: its own start time, checked against the
  // test's clock, formatted by the test.
  std::string ExpectedHeader(const std::string& log) const {
    SYSTEMTIME start{};
    if (!ParseStartTimeLine(WrittenStartTimeLine(log), start)) {
      ADD_FAILURE() << "no start-time line in the log";
      return {};
    }
    EXPECT_LE(Seconds(before_) - 1, Seconds(start));  // `before_` counts milliseconds too
    EXPECT_LE(Seconds(start), Seconds(after_));
    return Header(StartTimeLine(start.wYear, start.wMonth, start.wDay, start.wHour, start.wMinute, start.wSecond));
  }

  zqtest::TempFolder temp_;
  SYSTEMTIME before_{};
  SYSTEMTIME after_{};
};

// The expected texts themselves have the lengths the layout fixes.
TEST(LogLayout, FixedLinesHaveTheirByteLengths) {
  EXPECT_EQ(kTitle.size(), 20u);
  EXPECT_EQ(kWideRule.size(), 67u);
  EXPECT_EQ(kRule.size(), 42u);
  EXPECT_EQ(kScanning.size(), 20u);
}

TEST_F(LogFolder, RunWithoutDetectionsIsHeaderThenZeroTotalsAndTheFolderIsCreated) {
  ASSERT_FALSE(zqtest::FileExists(Folder()));
  ScanContext context;
  const std::string log = WriteLog(context);
  EXPECT_EQ(log, ExpectedHeader(log) + Totals(0, 0, 0));
}

TEST_F(LogFolder, ThreeDetectionsWithOneNotCleanedByteForByte) {
  ScanContext context;
  context.detections.push_back(Record(L"Trojan.Alpha", L"C:\\apps\\one.dll", 100, OutcomeDeleted));
  context.detections.push_back(Record(L"Worm.Beta", L"C:\\apps\\two.dll", 1234, OutcomeDeleteFailed));
  context.detections.push_back(Record(L"Virus.Gamma", L"C:\\apps\\three.dll", 300, OutcomeFileMissing));
  const std::string log = WriteLog(context);

  // "Result: cleaning failed<TAB>PID:1234", then an empty line.
  const std::string failed =
      "\xB4\xA6\xC0\xED\xBD\xE1\xB9\xFB\xA3\xBA\xC7\xE5\xC0\xED\xCA\xA7\xB0\xDC\tPID\xA3\xBA"
      "1234\r\n\r\n";
  EXPECT_NE(log.find(kImagePath + "C:\\apps\\two.dll\r\n" + failed), std::string::npos);
  EXPECT_EQ(log, ExpectedHeader(log) + Entry("Trojan.Alpha", "C:\\apps\\one.dll", true, 100) +
                     Entry("Worm.Beta", "C:\\apps\\two.dll", false, 1234) +
                     Entry("Virus.Gamma", "C:\\apps\\three.dll", true, 300) + Totals(0, 3, 2));
}

struct OutcomeCase {
  const char* label;
  std::int32_t outcome;
  bool cleaned;
};

class LogOutcome : public LogFolder, public testing::WithParamInterface<OutcomeCase> {};

// Only a file that is gone counts as cleaned: one kept because its quarantine
// copy failed, or never remediated, is reported like a failed deletion.
TEST_P(LogOutcome, EntryLineAndCleanedTotalFollowWhetherTheFileIsGone) {
  ScanContext context;
  context.detections.push_back(Record(L"Probe", L"C:\\p.dll", 4321, GetParam().outcome));
  const std::string log = WriteLog(context);
  const bool cleaned = GetParam().cleaned;
  EXPECT_EQ(log, ExpectedHeader(log) + Entry("Probe", "C:\\p.dll", cleaned, 4321) + Totals(0, 1, cleaned ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LogOutcome,
                         testing::Values(OutcomeCase{"deleted", OutcomeDeleted, true},
                                         OutcomeCase{"file_missing", OutcomeFileMissing, true},
                                         OutcomeCase{"quarantine_failed", OutcomeQuarantineFailed, false},
                                         OutcomeCase{"delete_failed", OutcomeDeleteFailed, false},
                                         OutcomeCase{"not_remediated", OutcomeNone, false}),
                         [](const auto& info) { return std::string(info.param.label); });

struct LongCase {
  std::size_t nameLength;
  std::size_t pathLength;
};

class LogLongLines : public LogFolder, public testing::WithParamInterface<LongCase> {};

// 117 name bytes and 115 path bytes are the most a 127-byte line holds; one
// more, or far more, must still reach the file whole.
TEST_P(LogLongLines, NameAndPathAreWrittenWhole) {
  const std::string name(GetParam().nameLength, 'N');
  const std::string path = "C:\\" + std::string(GetParam().pathLength - 3, 'p');
  ScanContext context;
  context.detections.push_back(
      Record(std::wstring(name.begin(), name.end()), std::wstring(path.begin(), path.end()), 55, OutcomeDeleteFailed));
  const std::string log = WriteLog(context);
  EXPECT_EQ(log, ExpectedHeader(log) + Entry(name, path, false, 55) + Totals(0, 1, 0));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LogLongLines,
                         testing::Values(LongCase{117, 115}, LongCase{118, 116}, LongCase{400, 1000}),
                         [](const auto& info) {
                           return "Name" + std::to_string(info.param.nameLength) + "Path" +
                                  std::to_string(info.param.pathLength);
                         });

struct TimeCase {
  SYSTEMTIME time;
  const char* text;
};

class LogStartTime : public testing::TestWithParam<TimeCase> {};

TEST_P(LogStartTime, YearIsSpacePaddedToFourPlacesTheRestZeroPaddedToTwo) {
  EXPECT_EQ(FormatStartTimeLine(GetParam().time), kStartTimeLabel + GetParam().text + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Times, LogStartTime,
                         testing::Values(TimeCase{{2024, 3, 2, 5, 9, 7, 2, 0}, "2024/03/05 09:07:02"},
                                         TimeCase{{999, 12, 5, 31, 23, 59, 59, 0}, " 999/12/31 23:59:59"},
                                         TimeCase{{7, 1, 1, 1, 0, 0, 0, 0}, "   7/01/01 00:00:00"},
                                         TimeCase{{12345, 10, 1, 10, 10, 10, 10, 0}, "12345/10/10 10:10:10"}),
                         [](const auto& info) { return "At" + zqtest::ParamName(info.param.text); });

// Another writer, such as a second run's log writer, could cut the log short
// or interleave its lines with this run's: it is kept out like a reader.
TEST_F(LogFolder, OpenLogRefusesReadersAndWritersUntilClosed) {
  ::GetLocalTime(&before_);
  UniqueFile log = OpenScanLog(Folder());
  ::GetLocalTime(&after_);
  ASSERT_TRUE(log);
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
    UniqueFile other(::CreateFileW(LogPath().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(other) << std::hex << access;
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }

  log.reset();
  const std::string header = zqtest::ReadText(LogPath());
  EXPECT_EQ(header, ExpectedHeader(header));
}

// A second writer started while the first still holds the log waits for it
// and then replaces it whole: the file holds one run's log, not a mix.
TEST_F(LogFolder, LogHeldByAnotherWriterIsWaitedForThenReplacedWhole) {
  UniqueFile first = OpenScanLog(Folder());
  ASSERT_TRUE(first);
  ScanContext context;
  context.detections.push_back(Record(L"Second.Run", L"C:\\second.dll", 4, OutcomeDeleted));
  UniqueHandle passEnded(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ::GetLocalTime(&before_);
  std::thread second([&] { WriteScanLogIn(Folder(), context.detections, passEnded.get(), NoProcessesRunning); });
  // The first writer goes on with its own lines, then finishes.
  const std::string firstLines = Entry("First.Run", "C:\\first.dll", true, 3) + Totals(0, 1, 1);
  DWORD written = 0;
  ::WriteFile(first.get(), firstLines.data(), static_cast<DWORD>(firstLines.size()), &written, nullptr);
  first.reset();
  ::SetEvent(passEnded.get());
  second.join();
  ::GetLocalTime(&after_);

  const std::string log = zqtest::ReadText(LogPath());
  EXPECT_EQ(log, ExpectedHeader(log) + Entry("Second.Run", "C:\\second.dll", true, 4) + Totals(0, 1, 1));
}

TEST_F(LogFolder, OldLogIsReplacedWhole) {
  ASSERT_TRUE(zqtest::MakeFolders(Folder()));
  ASSERT_TRUE(zqtest::WriteText(LogPath(), std::string(5000, 'x')));
  ScanContext context;
  const std::string log = WriteLog(context);
  EXPECT_EQ(log, ExpectedHeader(log) + Totals(0, 0, 0));
}

// The writer reads the detections only once the pass has ended: records
// added while it waits all appear.
TEST_F(LogFolder, EntriesAreTakenOnlyAfterThePassHasEnded) {
  ScanContext context;
  UniqueHandle passEnded(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ::GetLocalTime(&before_);
  std::thread writer([&] { WriteScanLogIn(Folder(), context.detections, passEnded.get(), NoProcessesRunning); });
  context.detections.push_back(Record(L"Late.One", L"C:\\late1.dll", 1, OutcomeDeleted));
  context.detections.push_back(Record(L"Late.Two", L"C:\\late2.dll", 2, OutcomeDeleted));
  ::SetEvent(passEnded.get());
  writer.join();
  ::GetLocalTime(&after_);
  const std::string log = zqtest::ReadText(LogPath());
  EXPECT_EQ(log, ExpectedHeader(log) + Entry("Late.One", "C:\\late1.dll", true, 1) +
                     Entry("Late.Two", "C:\\late2.dll", true, 2) + Totals(0, 2, 2));
}

// No event means the run only started the writer after its pass had ended.
TEST_F(LogFolder, NoEventMeansThePassHasAlreadyEnded) {
  ScanContext context;
  context.detections.push_back(Record(L"Now", L"C:\\now.dll", 9, OutcomeDeleted));
  const std::string log = WriteLogWaitingOn(context, nullptr);
  EXPECT_EQ(log, ExpectedHeader(log) + Entry("Now", "C:\\now.dll", true, 9) + Totals(0, 1, 1));
}

// A wait that fails cannot tell whether the pass is over, so the detections
// are not touched and the log keeps only its header.
TEST_F(LogFolder, FailedWaitLeavesOnlyTheHeader) {
  ScanContext context;
  context.detections.push_back(Record(L"Unsure", L"C:\\unsure.dll", 9, OutcomeDeleted));
  const std::string log = WriteLogWaitingOn(context, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7ff0)));
  EXPECT_EQ(log, ExpectedHeader(log));
}

// Only one folder level is created: below a missing parent there is no log,
// and the writer still returns normally.
TEST_F(LogFolder, UncreatableFolderMeansNoLog) {
  const std::wstring deep = temp_ / L"missing\\log";
  ScanContext context;
  UniqueHandle ended(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
  EXPECT_EQ(WriteScanLogIn(deep, context.detections, ended.get(), NoProcessesRunning), 1);
  EXPECT_FALSE(zqtest::FileExists(deep));
}

TEST(LogText, ConversionFailureGivesNullTextAndTextEndsAtItsFirstNul) {
  EXPECT_EQ(NarrowForLog(L"Probe", 12345), "(null)");  // a code page the system does not know
  EXPECT_EQ(NarrowForLog(std::wstring(L"cut\0off", 7), CP_THREAD_ACP), "cut");
  EXPECT_EQ(NarrowForLog(L"", CP_THREAD_ACP), "");
}

// Names and paths are written in the log thread's ANSI code page. Under the
// default locale (code page 1252) Chinese text cannot be converted: each
// character becomes '?', and the rest of the line stays.
TEST_F(LogFolder, DefaultLocaleSubstitutesWhatItCannotConvert) {
  if (::GetACP() != 1252) GTEST_SKIP() << "needs ANSI code page 1252, have " << ::GetACP();
  ScanContext context;
  context.detections.push_back(Record(L"\u75C5\u6BD2-X\u00E9", L"C:\\\u75C5\\a.dll", 3, OutcomeDeleted));
  const std::string log = WriteLog(context);
  EXPECT_EQ(log, ExpectedHeader(log) +
                     Entry("?"
                           "?-X\xE9",
                           "C:\\?\\a.dll", true, 3) +
                     Totals(0, 1, 1));
}

// Run by its own CTest test under a zh_CN.GBK locale (ANSI code page 936).
TEST_F(LogFolder, ChineseLocaleWritesNamesAndPathsInGbk) {
  ASSERT_EQ(::GetACP(), 936u) << "this case must run under a zh_CN.GBK locale";
  ScanContext context;
  // U+75C5 U+6BD2 ("virus") is B2 A1 B6 BE in GBK.
  context.detections.push_back(Record(L"\u75C5\u6BD2.A", L"C:\\\u75C5\u6BD2\\a.dll", 3, OutcomeDeleted));
  const std::string log = WriteLog(context);
  EXPECT_EQ(
      log, ExpectedHeader(log) + Entry("\xB2\xA1\xB6\xBE.A", "C:\\\xB2\xA1\xB6\xBE\\a.dll", true, 3) + Totals(0, 1, 1));
}

}  // namespace
