// Atomic writes and renames on real files: an existing file is never
// replaced unless asked, a write that does not finish leaves nothing, and
// paths beyond MAX_PATH work.
#include "TestSupport.h"

#include "win/PathRules.h"
#include "win/SafeFile.h"

#include <gtest/gtest.h>

namespace {

using zqtest::FileExists;
using zqtest::ReadBytes;
using zqtest::TempFolder;

// The terminating null is not copied: "first" gives 5 bytes.
std::vector<std::uint8_t> Bytes(const char* text) { return {text, text + std::char_traits<char>::length(text)}; }

// After the refused second write and the replacing third, the folder holds only record.txt, so no
// temporary file outlives either call.
TEST(AtomicWrite, NeverReplacesUnlessAskedAndLeavesNoTemporary) {
  TempFolder folder;
  const std::wstring path = folder / L"record.txt";
  ASSERT_TRUE(WriteFileAtomically(path, Bytes("first"), Replace::Never));
  EXPECT_EQ(ReadBytes(path), Bytes("first"));

  EXPECT_FALSE(WriteFileAtomically(path, Bytes("second"), Replace::Never));
  // The error is read straight after the failed call, before anything else can overwrite it, and
  // printed when the check fails.
  EXPECT_TRUE(IsNameTaken(::GetLastError())) << ::GetLastError();
  EXPECT_EQ(ReadBytes(path), Bytes("first"));

  ASSERT_TRUE(WriteFileAtomically(path, Bytes("third"), Replace::Existing));
  EXPECT_EQ(ReadBytes(path), Bytes("third"));
  EXPECT_EQ(zqtest::NamesIn(folder.Path()), std::vector<std::wstring>{L"record.txt"});
}

// The block ends the AtomicFile's life without a Commit, which is what the check after it relies
// on.
TEST(AtomicWrite, UnfinishedFileIsInvisibleUntilCommittedAndGoneWhenDropped) {
  TempFolder folder;
  const std::wstring path = folder / L"out.bin";
  {
    AtomicFile file = AtomicFile::CreateIn(folder.Path());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file.Write(Bytes("half")));
    EXPECT_FALSE(FileExists(path)) << "nothing under the final name before the commit";
    EXPECT_TRUE(FileExists(file.TemporaryPath()));
    // The temporary's own name, taken after the last backslash of its path.
    const std::wstring name = file.TemporaryPath().substr(file.TemporaryPath().rfind(L'\\') + 1);
    EXPECT_TRUE(name.starts_with(kTemporaryFilePrefix) && name.ends_with(kTemporaryFileExtension)) << name.c_str();
  }
  EXPECT_TRUE(zqtest::NamesIn(folder.Path()).empty()) << "a dropped file is removed";
}

// A commit refused for a taken name keeps the data, so a second Commit under another name still
// succeeds; exactly two files then remain.
TEST(AtomicWrite, TakenNameKeepsTheTemporaryForAnotherName) {
  TempFolder folder;
  ASSERT_TRUE(zqtest::WriteBytes(folder / L"a.mvr", Bytes("earlier")));
  AtomicFile file = AtomicFile::CreateIn(folder.Path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file.Write(Bytes("later")));
  EXPECT_FALSE(file.Commit(folder / L"a.mvr", Replace::Never));
  EXPECT_TRUE(IsNameTaken(::GetLastError()));
  ASSERT_TRUE(file.Commit(folder / L"a.2.mvr", Replace::Never));
  EXPECT_EQ(ReadBytes(folder / L"a.mvr"), Bytes("earlier"));
  EXPECT_EQ(ReadBytes(folder / L"a.2.mvr"), Bytes("later"));
  EXPECT_EQ(zqtest::NamesIn(folder.Path()).size(), 2u);
}

TEST(AtomicWrite, WorksBeyondMaxPath) {
  TempFolder folder;
  std::wstring deep = folder.Path();
  // Each level adds 61 characters, a backslash and 60 letters, until the path passes MAX_PATH + 40
  // = 300.
  while (deep.size() < MAX_PATH + 40) {
    deep += L"\\" + std::wstring(60, L'd');
    // The folders need the long path form to be made, while WriteFileAtomically and RenameFile get
    // plain paths and must cope with the length themselves.
    ASSERT_TRUE(::CreateDirectoryW(LongPathForm(deep).c_str(), nullptr)) << ::GetLastError();
  }
  const std::wstring path = deep + L"\\file.txt";
  ASSERT_TRUE(WriteFileAtomically(path, Bytes("deep"), Replace::Never)) << ::GetLastError();
  ASSERT_TRUE(RenameFile(path, deep + L"\\moved.txt", Replace::Never)) << ::GetLastError();
  EXPECT_EQ(ReadBytes(LongPathForm(deep + L"\\moved.txt")), Bytes("deep"));
  // The shell's tree delete stops at MAX_PATH: take the deep part down here.
  EXPECT_TRUE(::DeleteFileW(LongPathForm(deep + L"\\moved.txt").c_str()));
  // Removes the deepest folder first, then cuts the last part off `deep`, until only the temporary
  // folder itself is left.
  for (; deep.size() > folder.Path().size(); deep.erase(deep.rfind(L'\\'))) {
    EXPECT_TRUE(::RemoveDirectoryW(LongPathForm(deep).c_str())) << ::GetLastError();
  }
}

}  // namespace
