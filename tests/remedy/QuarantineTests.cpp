// The quarantine copy and the file steps of remediation on plain files: no
// process is terminated here (the host's own process is never terminated).
#include "RemedyFixture.h"

#include "common/Paths.h"
#include "module/ModuleState.h"
#include "remedy/Quarantine.h"
#include "QuarantineFormat.h"
#include "QuarantineIndexFormat.h"
#include "remedy/Remediation.h"
#include "QuarantineStore.h"

#include "record/Sha256.h"

#include "win/UniqueHandle.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace remedytest;
using zqtest::FileExists;
using zqtest::TempFolder;

// Waits (10 s at most, woken by the folder's change notifications) until a
// file in `folder` holds `size` bytes; its name, or empty.
std::wstring WaitForFileOfSize(const std::wstring& folder, std::uint64_t size) {
  const UniqueChangeNotification change(::FindFirstChangeNotificationW(
      folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE));
  if (!change) return {};
  const ULONGLONG deadline = ::GetTickCount64() + 10000;
  for (;;) {
    for (const std::wstring& name : FilesIn(folder)) {
      WIN32_FILE_ATTRIBUTE_DATA data{};
      if (::GetFileAttributesExW((folder + L"\\" + name).c_str(), GetFileExInfoStandard, &data) &&
          ((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow) == size) {
        return name;
      }
    }
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline || ::WaitForSingleObject(change.get(), static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) {
      return {};
    }
    ::FindNextChangeNotification(change.get());
  }
}

// An infected file in a folder of its own and a quarantine folder, with the
// context as the pass leaves it while visiting the host's own process.
class QuarantineTest : public ::testing::Test {
 protected:
  TempFolder files_;
  TempFolder quarantine_;
  RemedyContext context_;
  ModuleListing listing_{perfMonitorModule};
  std::uint32_t processId_ = 0;  // the process a copy is recorded as found in

  std::wstring AddFile(const std::wstring& relative, const std::vector<std::uint8_t>& bytes) {
    const std::wstring path = files_ / relative;
    zqtest::MakeFolders(path.substr(0, path.rfind(L'\\')));
    EXPECT_TRUE(zqtest::WriteBytes(path, bytes));
    return path;
  }
  std::int32_t Quarantine(const std::wstring& path) {
    return QuarantineFile(context_.quarantine, path.c_str(), L"Test.Remedy", processId_);
  }
  std::int32_t Remediate(DetectionRecord& record) {
    PrepareContext(context_, quarantine_.Path(), record.filePath, 0);
    return remedytest::Remediate(&record, context_, listing_);
  }
  void SetUp() override { PrepareContext(context_, quarantine_.Path(), L"", 0); }
};

class CopySizes : public QuarantineTest, public ::testing::WithParamInterface<std::size_t> {};

// Around the 1,024-byte block: empty, one byte, a block less/more one, and
// 2,500 = 1,024 + 1,024 + 452.
TEST_P(CopySizes, CopyHasTheFileLengthAndEveryByteCombinedWithTheKey) {
  const auto original = SampleBytes(GetParam(), 1);
  const std::wstring path = AddFile(L"sample.dll", original);

  ASSERT_EQ(Quarantine(path), 1);
  const auto copy = zqtest::ReadBytes(quarantine_ / L"sample.dll.mvr");
  ASSERT_EQ(copy.size(), original.size());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    ASSERT_EQ(copy[i], original[i] ^ kQuarantineScrambleKey) << "byte " << i;
  }
  EXPECT_EQ(Unscrambled(quarantine_ / L"sample.dll.mvr"), original);
  EXPECT_EQ(zqtest::ReadBytes(path), original) << "the copy must leave the file alone";
}

INSTANTIATE_TEST_SUITE_P(Blocks, CopySizes, ::testing::Values(0, 1, 1023, 1024, 1025, 2500),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

// A copy's original may already be deleted: no copy is ever replaced, not
// even by a later copy of the same file.
TEST_F(QuarantineTest, EveryCopyTakesAFreshNumberAndNoneIsReplaced) {
  const std::wstring first = AddFile(L"a\\evil.dll", SampleBytes(100, 1));
  const std::wstring second = AddFile(L"b\\evil.dll", SampleBytes(200, 2));
  ASSERT_EQ(Quarantine(first), 1);
  ASSERT_EQ(Quarantine(second), 1);

  // The first file changes and is found again, under a path in other letters.
  const auto changed = SampleBytes(300, 3);
  ASSERT_TRUE(zqtest::WriteBytes(first, changed));
  std::wstring otherCase = first;
  otherCase.replace(otherCase.size() - 8, 8, L"EVIL.DLL");
  ASSERT_EQ(Quarantine(otherCase), 1);

  EXPECT_EQ(FilesIn(quarantine_.Path()),
            (std::vector<std::wstring>{L"EVIL.DLL.3.mvr", L"evil.dll.2.mvr", L"evil.dll.mvr"}));
  EXPECT_EQ(Unscrambled(quarantine_ / L"evil.dll.mvr"), SampleBytes(100, 1));
  EXPECT_EQ(Unscrambled(quarantine_ / L"evil.dll.2.mvr"), SampleBytes(200, 2));
  EXPECT_EQ(Unscrambled(quarantine_ / L"EVIL.DLL.3.mvr"), changed);
  EXPECT_EQ(context_.quarantine.names,
            (std::vector<std::wstring>{L"evil.dll.mvr", L"evil.dll.2.mvr", L"EVIL.DLL.3.mvr"}));
}

TEST_F(QuarantineTest, CopyLeftByAnEarlierRunIsNeverReplacedByAnotherFile) {
  const std::vector<std::uint8_t> earlier{'o', 'l', 'd'};
  ASSERT_TRUE(zqtest::WriteBytes(quarantine_ / L"evil.dll.mvr", earlier));
  const std::wstring path = AddFile(L"evil.dll", SampleBytes(50, 4));

  ASSERT_EQ(Quarantine(path), 1);
  EXPECT_EQ(zqtest::ReadBytes(quarantine_ / L"evil.dll.mvr"), earlier);
  EXPECT_EQ(Unscrambled(quarantine_ / L"evil.dll.2.mvr"), SampleBytes(50, 4));
}

TEST_F(QuarantineTest, FolderRemovedAfterItsFirstUseIsCreatedAgain) {
  ASSERT_EQ(Quarantine(AddFile(L"one.dll", SampleBytes(10, 5))), 1);
  zqtest::DeleteTree(quarantine_.Path());
  ASSERT_FALSE(FileExists(quarantine_.Path()));

  EXPECT_EQ(Quarantine(AddFile(L"two.dll", SampleBytes(10, 6))), 1);
  EXPECT_EQ(Unscrambled(quarantine_ / L"two.dll.mvr"), SampleBytes(10, 6));
}

TEST_F(QuarantineTest, FolderIsFormedBesideTheHostExecutable) {
  // Unique name: other programs of the build share the bin folder.
  const std::wstring name = L"formed-" + std::to_wstring(::GetCurrentProcessId()) + L".dll";
  const std::wstring path = AddFile(name, SampleBytes(20, 7));
  context_.quarantine.folder.clear();

  ASSERT_EQ(Quarantine(path), 1);
  EXPECT_EQ(context_.quarantine.folder, zqtest::BinFolder() + L"virBackup\\");
  const std::wstring copy = zqtest::BinFolder() + L"virBackup\\" + name + L".mvr";
  EXPECT_EQ(Unscrambled(copy), SampleBytes(20, 7));
  ::DeleteFileW(copy.c_str());
  ::DeleteFileW((zqtest::BinFolder() + L"virBackup\\" + std::wstring(kQuarantineIndexFileName)).c_str());
}

TEST_F(QuarantineTest, MissingArgumentsOrUnreadableFileMakeNoCopy) {
  const std::wstring path = AddFile(L"locked.dll", SampleBytes(2500, 8));
  EXPECT_EQ(QuarantineFile(context_.quarantine, nullptr, L"Test.Remedy", 0), 0);
  EXPECT_EQ(QuarantineFile(context_.quarantine, path.c_str(), nullptr, 0), 0);
  EXPECT_EQ(QuarantineFile(context_.quarantine, L"", L"Test.Remedy", 0), 0);
  {
    // Held open by someone who shares nothing: it cannot even be read.
    UniqueFile exclusive(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(Quarantine(path), 0);
  }
  EXPECT_TRUE(FilesIn(quarantine_.Path()).empty());
  EXPECT_EQ(QuarantineFile(context_.quarantine, path.c_str(), L"", 0), 1) << "an empty virus name is a name";
}

TEST(QuarantineFormat, EveryCopyNameLeadsBackToItsOriginalName) {
  const std::vector<std::wstring> names{L"evil.dll", L"setup.1", L"a.b.22", L"noext", L".5", L"x.dll.mvr", L"9"};
  std::vector<std::wstring> seen;
  for (const auto& name : names) {
    for (std::uint32_t number : {1u, 2u, 3u, 10u}) {
      const std::wstring copy = QuarantineCopyName(name, number);
      ASSERT_TRUE(copy.ends_with(L".mvr")) << copy.c_str();
      EXPECT_EQ(StripQuarantineCopySuffix(std::wstring_view(copy).substr(0, copy.size() - 4)), name) << copy.c_str();
      EXPECT_EQ(std::count(seen.begin(), seen.end(), copy), 0) << copy.c_str() << " names two copies";
      seen.push_back(copy);
    }
  }
  EXPECT_EQ(QuarantineCopyName(L"evil.dll", 1), L"evil.dll.mvr");
  EXPECT_EQ(QuarantineCopyName(L"evil.dll", 2), L"evil.dll.2.mvr");
  EXPECT_EQ(QuarantineCopyName(L"setup.1", 1), L"setup.1.1.mvr");
}

// ---- quarantine index ----------------------------------------------------

std::string Utf8(const std::wstring& text) {
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
  return bytes;
}

std::string Sha256Of(const std::vector<std::uint8_t>& bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return Sha256::Hex(hash.Finish());
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(Sha256::HexOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::HexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the padding needs a block of its own.
  EXPECT_EQ(Sha256::HexOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes fed in uneven pieces.
  Sha256 hash;
  const std::string piece(997, 'a');
  std::size_t left = 1000000;
  while (left > 0) {
    const std::size_t n = std::min(left, piece.size());
    hash.Update(std::string_view(piece).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(Sha256::Hex(hash.Finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(QuarantineIndexFormat, LinesRoundTripAndAnyChangeIsRefused) {
  QuarantineIndexEntry entry{"odd%\tname.dll.mvr", "C:\\a\tb\r\n\\odd%\tname.dll", "Sig.Name", "2026-12-14T22:40:00Z",
                             123456789012ull,      std::string(64, 'a'),           4242};
  const std::string line = FormatQuarantineIndexLine(entry);
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "fields never break the line";
  const auto parsed = ParseQuarantineIndexLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->copyName, entry.copyName);
  EXPECT_EQ(parsed->originalPath, entry.originalPath);
  EXPECT_EQ(parsed->size, entry.size);
  EXPECT_EQ(parsed->processId, entry.processId);
  for (std::size_t at = 0; at + 1 < line.size(); ++at) {
    std::string altered = line.substr(0, line.size() - 1);
    altered[at] ^= 0x01;
    EXPECT_FALSE(ParseQuarantineIndexLine(altered).has_value()) << "byte " << at;
  }
  EXPECT_FALSE(ParseQuarantineIndexLine(line.substr(0, line.size() / 2)).has_value()) << "torn";
}

TEST_F(QuarantineTest, EveryCopyAppendsItsLineToTheIndex) {
  const auto firstBytes = SampleBytes(3000, 11), secondBytes = SampleBytes(10, 12);
  const std::wstring first = AddFile(L"a\\evil.dll", firstBytes);
  const std::wstring second = AddFile(L"b\\evil.dll", secondBytes);
  processId_ = 77;
  ASSERT_EQ(Quarantine(first), 1);
  processId_ = 78;
  ASSERT_EQ(Quarantine(second), 1);
  ASSERT_EQ(Quarantine(first), 1) << "found again in another process";

  const std::vector<std::uint8_t> bytes = zqtest::ReadBytes(quarantine_ / std::wstring(kQuarantineIndexFileName));
  const QuarantineIndex index =
      ParseQuarantineIndex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  EXPECT_EQ(index.damagedLines, 0u);
  ASSERT_EQ(index.entries.size(), 3u);
  struct Expected {
    const char* copy;
    std::wstring path;
    const std::vector<std::uint8_t>* bytes;
    std::uint32_t pid;
  };
  const Expected expected[] = {{"evil.dll.mvr", first, &firstBytes, 77},
                               {"evil.dll.2.mvr", second, &secondBytes, 78},
                               {"evil.dll.3.mvr", first, &firstBytes, 78}};
  for (std::size_t i = 0; i < 3; ++i) {
    const QuarantineIndexEntry& entry = index.entries[i];
    EXPECT_EQ(entry.copyName, expected[i].copy);
    EXPECT_EQ(entry.originalPath, Utf8(expected[i].path));
    EXPECT_EQ(entry.signature, "Test.Remedy");
    EXPECT_EQ(entry.size, expected[i].bytes->size());
    EXPECT_EQ(entry.sha256, Sha256Of(*expected[i].bytes));
    EXPECT_EQ(entry.processId, expected[i].pid);
    EXPECT_EQ(entry.time.size(), 20u) << entry.time;
  }
}

// A line cut short (a crash in mid-write) costs only itself: the next copy's
// line starts on a line of its own.
TEST_F(QuarantineTest, TornIndexLineIsEndedBeforeTheNextOne) {
  const std::string whole =
      FormatQuarantineIndexLine({"x.dll.mvr", "C:\\x.dll", "S", "2026-01-01T00:00:00Z", 1, std::string(64, '0'), 1});
  ASSERT_TRUE(zqtest::WriteText(quarantine_ / std::wstring(kQuarantineIndexFileName), whole + whole.substr(0, 30)));
  ASSERT_EQ(Quarantine(AddFile(L"next.dll", SampleBytes(5, 13))), 1);

  const std::string text = zqtest::ReadText(quarantine_ / std::wstring(kQuarantineIndexFileName));
  const QuarantineIndex index = ParseQuarantineIndex(text);
  EXPECT_EQ(index.damagedLines, 1u);
  ASSERT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(index.entries[1].copyName, "next.dll.mvr");
  // Read from where the file ended before the run: only the new line.
  EXPECT_EQ(ParseQuarantineIndex(text, whole.size() + 30).entries.size(), 1u);
}

TEST_F(QuarantineTest, NullRecordIsRefused) { EXPECT_EQ(remedytest::Remediate(nullptr, context_, listing_), 0); }

TEST_F(QuarantineTest, MissingFileIsCountedCleanedWithoutACopy) {
  DetectionRecord record = MakeRecord(files_ / L"gone.dll");
  EXPECT_EQ(Remediate(record), 1);
  EXPECT_EQ(record.outcome, OutcomeFileMissing);
  EXPECT_TRUE(IsCleanedOutcome(record.outcome));
  EXPECT_TRUE(FilesIn(quarantine_.Path()).empty());
}

TEST_F(QuarantineTest, ReadOnlyFileIsQuarantinedThenDeleted) {
  DetectionRecord record = MakeRecord(AddFile(L"readonly.dll", SampleBytes(2500, 9)));
  ASSERT_TRUE(::SetFileAttributesW(record.filePath.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

  EXPECT_EQ(Remediate(record), 1);
  EXPECT_EQ(record.outcome, OutcomeDeleted);
  EXPECT_FALSE(FileExists(record.filePath));
  EXPECT_EQ(Unscrambled(quarantine_ / L"readonly.dll.mvr"), SampleBytes(2500, 9));
}

// A file held open without delete sharing keeps its copy and its attributes,
// and is not cleaned. Found again later when no copy can be written (the
// quarantine folder cannot be made), the file stays as it was and is not
// cleaned either, and its earlier copy stays.
TEST_F(QuarantineTest, UndeletableFileKeepsItsCopyAndAFailedRecopyKeepsTheFile) {
  const auto original = SampleBytes(2500, 10);
  DetectionRecord record = MakeRecord(AddFile(L"held.dll", original));
  const DWORD attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
  ASSERT_TRUE(::SetFileAttributesW(record.filePath.c_str(), attributes));
  {
    UniqueFile holder = HoldWithoutDeleteSharing(record.filePath);
    ASSERT_TRUE(holder);
    EXPECT_EQ(Remediate(record), 0);
    EXPECT_EQ(record.outcome, OutcomeDeleteFailed);
    EXPECT_FALSE(IsCleanedOutcome(record.outcome));
    EXPECT_EQ(Unscrambled(quarantine_ / L"held.dll.mvr"), original);
    EXPECT_EQ(::GetFileAttributesW(record.filePath.c_str()), attributes);
  }

  // A quarantine folder below a file can never be made.
  PrepareContext(context_, record.filePath + L"\\virBackup", record.filePath, 0);
  EXPECT_EQ(remedytest::Remediate(&record, context_, listing_), 0);
  EXPECT_EQ(record.outcome, OutcomeQuarantineFailed);
  EXPECT_FALSE(IsCleanedOutcome(record.outcome));
  EXPECT_EQ(zqtest::ReadBytes(record.filePath), original);
  EXPECT_EQ(::GetFileAttributesW(record.filePath.c_str()), attributes);
  EXPECT_EQ(Unscrambled(quarantine_ / L"held.dll.mvr"), original);
  ::SetFileAttributesW(record.filePath.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A delete call that reports success is checked: an immutable file, which
// Wine reports deleted although the file system refuses to remove it, is
// still there and is not cleaned.
TEST_F(QuarantineTest, ImmutableFileThatTheDeleteCallReportsGoneIsNotCleaned) {
  const std::wstring folder = ImmutableFileFolder();
  ASSERT_FALSE(folder.empty()) << "run through CTest: its fixture remedy_immutable_file makes the file";
  const std::string whyNot = zqtest::ReadText(folder + L"\\skip-reason.txt");
  if (!whyNot.empty()) GTEST_SKIP() << "no immutable file on this machine: " << whyNot;
  DetectionRecord record = MakeRecord(folder + L"\\locked.dll");
  const auto original = zqtest::ReadBytes(record.filePath);
  ASSERT_FALSE(original.empty());

  EXPECT_EQ(Remediate(record), 0);
  EXPECT_EQ(record.outcome, OutcomeDeleteFailed);
  EXPECT_EQ(zqtest::ReadBytes(record.filePath), original);
  EXPECT_EQ(Unscrambled(quarantine_ / L"locked.dll.mvr"), original);
}

// A copy that fails half-way (its source stops being readable) leaves
// nothing, and an earlier copy under the name it would have taken stays.
TEST_F(QuarantineTest, FailedCopyLeavesNothingAndKeepsTheEarlierCopy) {
  const std::wstring failing = FailingIoFolder();
  ASSERT_FALSE(failing.empty()) << "run through CTest: its fixture remedy_failing_io makes the unreadable file";
  const auto earlier = SampleBytes(700, 14);
  ASSERT_EQ(Quarantine(AddFile(L"unreadable.dll", earlier)), 1);

  EXPECT_EQ(Quarantine(failing + L"\\unreadable.dll"), 0);
  EXPECT_EQ(FilesIn(quarantine_.Path()), std::vector<std::wstring>{L"unreadable.dll.mvr"});
  EXPECT_EQ(Unscrambled(quarantine_ / L"unreadable.dll.mvr"), earlier);
  EXPECT_EQ(ParseQuarantineIndex(zqtest::ReadText(quarantine_ / std::wstring(kQuarantineIndexFileName))).entries.size(),
            1u);
}

// Module names that Win32 parsing would take for a device or a stream of
// another file get copies that are plain files; the index keeps the real
// path, so nothing about the original is lost.
TEST_F(QuarantineTest, DeviceAndStreamShapedNamesGetPlainCopyNames) {
  const std::wstring failing = FailingIoFolder();
  ASSERT_FALSE(failing.empty()) << "run through CTest: its fixture remedy_failing_io makes the odd names";
  struct Case {
    const wchar_t* module;
    const wchar_t* copy;
    const char* bytes;
  };
  for (const Case& c : {Case{L"CON.dll", L"_CON.dll.mvr", "device-named module"},
                        Case{L"x.txt:y.dll", L"x.txt_y.dll.mvr", "stream-named module"}}) {
    const std::wstring module = failing + L"\\" + c.module;
    ASSERT_EQ(Quarantine(module), 1) << zqtest::ParamName(std::wstring_view(c.module));
    const std::string expected(c.bytes);
    EXPECT_EQ(Unscrambled(quarantine_ / c.copy), std::vector<std::uint8_t>(expected.begin(), expected.end()));
  }
  EXPECT_EQ(FilesIn(quarantine_.Path()), (std::vector<std::wstring>{L"_CON.dll.mvr", L"x.txt_y.dll.mvr"}));
  const QuarantineIndex index =
      ParseQuarantineIndex(zqtest::ReadText(quarantine_ / std::wstring(kQuarantineIndexFileName)));
  ASSERT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(index.entries[0].originalPath, Utf8(failing + L"\\CON.dll"));
  EXPECT_EQ(index.entries[1].copyName, "x.txt_y.dll.mvr");
}

// A crash in the middle of a copy leaves what is on disk at that moment. The
// copy's source here is a pipe that the test feeds and then holds open, so
// the copy stops half-way for as long as the test looks.
TEST_F(QuarantineTest, CopyCutShortLeavesNoCopyNoLineAndNothingTheListCallsRestorable) {
  const std::wstring pipeName = L"\\\\.\\pipe\\zq-torn-copy-" + std::to_wstring(::GetCurrentProcessId());
  UniqueFile feed(::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                     65536, 0, nullptr));
  ASSERT_TRUE(feed);
  std::int32_t result = -1;
  std::thread copier([&] { result = Quarantine(pipeName); });
  const bool connected = ::ConnectNamedPipe(feed.get(), nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
  const auto firstBytes = SampleBytes(1500, 15);
  DWORD written = 0;
  const bool fed = connected && ::WriteFile(feed.get(), firstBytes.data(), 1500, &written, nullptr);
  const std::wstring temporary = fed ? WaitForFileOfSize(quarantine_.Path(), 1500) : L"";
  const std::vector<std::wstring> midCopy = FilesIn(quarantine_.Path());
  const bool indexMidCopy = FileExists(quarantine_ / std::wstring(kQuarantineIndexFileName));
  const std::wstring list = FormatQuarantineList(quarantine_.Path() + L"\\");
  feed.reset();  // the source breaks: the copy fails
  copier.join();

  ASSERT_TRUE(fed);
  ASSERT_FALSE(temporary.empty()) << "the copy never got half-way";
  EXPECT_EQ(midCopy, std::vector<std::wstring>{temporary}) << "no copy name mid-copy";
  EXPECT_FALSE(indexMidCopy) << "no index line mid-copy";
  EXPECT_NE(list.find(L"(empty)"), std::wstring::npos) << zqtest::ParamName(list);
  EXPECT_EQ(list.find(temporary), std::wstring::npos);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(FilesIn(quarantine_.Path()).empty()) << "the failed copy's temporary file is removed";

  // A temporary file that a crash left behind stays out of the list and out
  // of the way of later copies.
  const std::wstring leftover = quarantine_ / L"~zq4242-1.tmp";
  ASSERT_TRUE(zqtest::WriteText(leftover, "torn"));
  ASSERT_EQ(Quarantine(AddFile(L"after.dll", SampleBytes(20, 16))), 1);
  EXPECT_EQ(zqtest::ReadText(leftover), "torn");
  const std::wstring after = FormatQuarantineList(quarantine_.Path() + L"\\");
  EXPECT_NE(after.find(L"after.dll.mvr"), std::wstring::npos);
  EXPECT_EQ(after.find(L"~zq"), std::wstring::npos);
}

}  // namespace
