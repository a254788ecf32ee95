// The quarantine copy and the file steps of remediation on plain files: no
// process is terminated here (the host's own process is never terminated).
#include "RemedyFixture.h"

#include "common/Paths.h"
#include "module/ModuleState.h"
#include "remedy/Quarantine.h"
#include "QuarantineFormat.h"
#include "QuarantineIndexFormat.h"
#include "remedy/Remediation.h"

#include <gtest/gtest.h>

namespace {

using namespace remedytest;
using zqtest::FileExists;
using zqtest::TempFolder;

// An infected file in a folder of its own and a quarantine folder, with the
// context as the pass leaves it while visiting the host's own process.
class QuarantineTest : public ::testing::Test {
 protected:
  TempFolder files;
  TempFolder quarantine;
  RemedyContext context;
  ModuleListing listing{perfMonitorModule};
  std::uint32_t processId = 0;  // the process a copy is recorded as found in

  std::wstring AddFile(const std::wstring& relative, const std::vector<std::uint8_t>& bytes) {
    const std::wstring path = files / relative;
    zqtest::MakeFolders(path.substr(0, path.rfind(L'\\')));
    EXPECT_TRUE(zqtest::WriteBytes(path, bytes));
    return path;
  }
  std::int32_t Quarantine(const std::wstring& path) {
    return QuarantineFile(context.quarantine, path.c_str(), L"Test.Remedy", processId);
  }
  std::int32_t Remediate(DetectionRecord& record) {
    PrepareContext(context, quarantine.Path(), record.filePath, 0);
    return remedytest::Remediate(&record, context, listing);
  }
  void SetUp() override { PrepareContext(context, quarantine.Path(), L"", 0); }
};

class CopySizes : public QuarantineTest, public ::testing::WithParamInterface<std::size_t> {};

// Around the 1,024-byte block: empty, one byte, a block less/more one, and
// 2,500 = 1,024 + 1,024 + 452.
TEST_P(CopySizes, CopyHasTheFileLengthAndEveryByteCombinedWithTheKey) {
  const auto original = SampleBytes(GetParam(), 1);
  const std::wstring path = AddFile(L"sample.dll", original);

  ASSERT_EQ(Quarantine(path), 1);
  const auto copy = zqtest::ReadBytes(quarantine / L"sample.dll.mvr");
  ASSERT_EQ(copy.size(), original.size());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    ASSERT_EQ(copy[i], original[i] ^ quarantineScrambleKey) << "byte " << i;
  }
  EXPECT_EQ(Unscrambled(quarantine / L"sample.dll.mvr"), original);
  EXPECT_EQ(zqtest::ReadBytes(path), original) << "the copy must leave the file alone";
}

INSTANTIATE_TEST_SUITE_P(Blocks, CopySizes, ::testing::Values(0, 1, 1023, 1024, 1025, 2500),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

TEST_F(QuarantineTest, FilesOfOneNameKeepOneCopyEachAndAFileCopiedAgainReplacesItsOwn) {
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

  EXPECT_EQ(FilesIn(quarantine.Path()), (std::vector<std::wstring>{L"evil.dll.2.mvr", L"evil.dll.mvr"}));
  EXPECT_EQ(Unscrambled(quarantine / L"evil.dll.mvr"), changed);
  EXPECT_EQ(Unscrambled(quarantine / L"evil.dll.2.mvr"), SampleBytes(200, 2));
}

TEST_F(QuarantineTest, CopyLeftByAnEarlierRunIsNeverReplacedByAnotherFile) {
  const std::vector<std::uint8_t> earlier{'o', 'l', 'd'};
  ASSERT_TRUE(zqtest::WriteBytes(quarantine / L"evil.dll.mvr", earlier));
  const std::wstring path = AddFile(L"evil.dll", SampleBytes(50, 4));

  ASSERT_EQ(Quarantine(path), 1);
  EXPECT_EQ(zqtest::ReadBytes(quarantine / L"evil.dll.mvr"), earlier);
  EXPECT_EQ(Unscrambled(quarantine / L"evil.dll.2.mvr"), SampleBytes(50, 4));
}

TEST_F(QuarantineTest, FolderRemovedAfterItsFirstUseIsCreatedAgain) {
  ASSERT_EQ(Quarantine(AddFile(L"one.dll", SampleBytes(10, 5))), 1);
  zqtest::DeleteTree(quarantine.Path());
  ASSERT_FALSE(FileExists(quarantine.Path()));

  EXPECT_EQ(Quarantine(AddFile(L"two.dll", SampleBytes(10, 6))), 1);
  EXPECT_EQ(Unscrambled(quarantine / L"two.dll.mvr"), SampleBytes(10, 6));
}

TEST_F(QuarantineTest, FolderIsFormedBesideTheHostExecutable) {
  // Unique name: other programs of the build share the bin folder.
  const std::wstring name = L"formed-" + std::to_wstring(::GetCurrentProcessId()) + L".dll";
  const std::wstring path = AddFile(name, SampleBytes(20, 7));
  context.quarantine.folder.clear();

  ASSERT_EQ(Quarantine(path), 1);
  EXPECT_EQ(context.quarantine.folder, zqtest::BinFolder() + L"virBackup\\");
  const std::wstring copy = zqtest::BinFolder() + L"virBackup\\" + name + L".mvr";
  EXPECT_EQ(Unscrambled(copy), SampleBytes(20, 7));
  ::DeleteFileW(copy.c_str());
  ::DeleteFileW((zqtest::BinFolder() + L"virBackup\\" + std::wstring(quarantineIndexFileName)).c_str());
}

TEST_F(QuarantineTest, MissingArgumentsOrUnreadableFileMakeNoCopy) {
  const std::wstring path = AddFile(L"locked.dll", SampleBytes(2500, 8));
  EXPECT_EQ(QuarantineFile(context.quarantine, nullptr, L"Test.Remedy", 0), 0);
  EXPECT_EQ(QuarantineFile(context.quarantine, path.c_str(), nullptr, 0), 0);
  EXPECT_EQ(QuarantineFile(context.quarantine, L"", L"Test.Remedy", 0), 0);
  {
    // Held open by someone who shares nothing: it cannot even be read.
    UniqueFile exclusive(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(Quarantine(path), 0);
  }
  EXPECT_TRUE(FilesIn(quarantine.Path()).empty());
  EXPECT_EQ(QuarantineFile(context.quarantine, path.c_str(), L"", 0), 1) << "an empty virus name is a name";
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
  processId = 77;
  ASSERT_EQ(Quarantine(first), 1);
  processId = 78;
  ASSERT_EQ(Quarantine(second), 1);
  ASSERT_EQ(Quarantine(first), 1) << "found again in another process";

  const std::vector<std::uint8_t> bytes = zqtest::ReadBytes(quarantine / std::wstring(quarantineIndexFileName));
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
                               {"evil.dll.mvr", first, &firstBytes, 78}};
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
  ASSERT_TRUE(zqtest::WriteText(quarantine / std::wstring(quarantineIndexFileName), whole + whole.substr(0, 30)));
  ASSERT_EQ(Quarantine(AddFile(L"next.dll", SampleBytes(5, 13))), 1);

  const std::string text = zqtest::ReadText(quarantine / std::wstring(quarantineIndexFileName));
  const QuarantineIndex index = ParseQuarantineIndex(text);
  EXPECT_EQ(index.damagedLines, 1u);
  ASSERT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(index.entries[1].copyName, "next.dll.mvr");
  // Read from where the file ended before the run: only the new line.
  EXPECT_EQ(ParseQuarantineIndex(text, whole.size() + 30).entries.size(), 1u);
}

TEST_F(QuarantineTest, NullRecordIsRefused) { EXPECT_EQ(remedytest::Remediate(nullptr, context, listing), 0); }

TEST_F(QuarantineTest, MissingFileIsCountedCleanedWithoutACopy) {
  DetectionRecord record = MakeRecord(files / L"gone.dll");
  EXPECT_EQ(Remediate(record), 1);
  EXPECT_EQ(record.outcome, OutcomeFileMissing);
  EXPECT_TRUE(IsCleanedOutcome(record.outcome));
  EXPECT_TRUE(FilesIn(quarantine.Path()).empty());
}

TEST_F(QuarantineTest, ReadOnlyFileIsQuarantinedThenDeleted) {
  DetectionRecord record = MakeRecord(AddFile(L"readonly.dll", SampleBytes(2500, 9)));
  ASSERT_TRUE(::SetFileAttributesW(record.filePath.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

  EXPECT_EQ(Remediate(record), 1);
  EXPECT_EQ(record.outcome, OutcomeDeleted);
  EXPECT_FALSE(FileExists(record.filePath));
  EXPECT_EQ(Unscrambled(quarantine / L"readonly.dll.mvr"), SampleBytes(2500, 9));
}

// A file held open without delete sharing keeps its copy and its attributes,
// and is not cleaned. Found again later, its copy is replaced; when that new
// copy cannot be written (every write fails: disk full), the file stays as it
// was and is not cleaned either. (Wine cannot remove the device link that
// stands for the full disk; removal of a failed copy is shown below.)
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
    EXPECT_EQ(Unscrambled(quarantine / L"held.dll.mvr"), original);
    EXPECT_EQ(::GetFileAttributesW(record.filePath.c_str()), attributes);
  }

  // The disk of the quarantine folder is full now.
  const std::wstring failing = FailingIoFolder();
  ASSERT_FALSE(failing.empty()) << "run through CTest: its fixture remedy_failing_io makes the full disk";
  if (FileExists(failing + L"\\no-full-disk.txt")) {
    GTEST_SKIP() << "no full disk to write to: /dev/full is not a character device on this machine";
  }
  PrepareContext(context, failing, record.filePath, 0);
  EXPECT_EQ(remedytest::Remediate(&record, context, listing), 0);
  EXPECT_EQ(record.outcome, OutcomeQuarantineFailed);
  EXPECT_FALSE(IsCleanedOutcome(record.outcome));
  EXPECT_EQ(zqtest::ReadBytes(record.filePath), original);
  EXPECT_EQ(::GetFileAttributesW(record.filePath.c_str()), attributes);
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
  EXPECT_EQ(Unscrambled(quarantine / L"locked.dll.mvr"), original);
}

TEST_F(QuarantineTest, CopyWhoseReadFailsIsRemoved) {
  const std::wstring failing = FailingIoFolder();
  ASSERT_FALSE(failing.empty()) << "run through CTest: its fixture remedy_failing_io makes the unreadable file";
  EXPECT_EQ(Quarantine(failing + L"\\unreadable.dll"), 0);
  EXPECT_TRUE(FilesIn(quarantine.Path()).empty());
}

}  // namespace
