// Files that a local user can place in an installation to turn an update
// against the system, on real files: hard links to files elsewhere, a
// folder swapped for one holding a link between the check and the use, links
// inside trees that are removed or listed. The entries are carried out
// through CarryOutSection with a pause that records instead of sleeping,
// and that in the swap test changes the installation at the first retry.
#include "UpdateTestSupport.h"

#include "update/EndingUpdate.h"
#include "win/FolderHandle.h"
#include "win/TreeWalk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A section as ReadRenameSection gives it.
std::wstring Section(std::initializer_list<std::wstring> entries) {
  std::wstring section;
  for (const std::wstring& entry : entries) section += entry + L'\0';
  return section + L'\0';
}

struct HardLinkCase {
  const char* name;
  std::wstring entry;
};
void PrintTo(const HardLinkCase& c, std::ostream* out) { *out << c.name; }

class HardLinkedTarget : public testing::TestWithParam<HardLinkCase> {};

// A name inside the installation shares its file with one outside: neither
// copying over it nor deleting it may go ahead, and the file outside keeps
// its bytes whatever happens to the name.
TEST_P(HardLinkedTarget, IsRefusedAndKeptInTheList) {
  TempFolder temp(L"hard");
  const std::wstring root = temp.path() + L"R";
  ASSERT_TRUE(MakeFolders(root));
  ASSERT_TRUE(WriteText(temp.path() + L"secret.txt", "secret"));
  ASSERT_TRUE(WriteText(root + L"\\src.txt", "new"));
  ASSERT_TRUE(::CreateHardLinkW((root + L"\\linked.txt").c_str(), (temp.path() + L"secret.txt").c_str(), nullptr));

  int pauses = 0;
  const auto failed = CarryOutSection(root, Section({GetParam().entry}), [&](DWORD) { ++pauses; });

  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text, GetParam().entry);
  EXPECT_EQ(ReadText(temp.path() + L"secret.txt"), "secret");
  EXPECT_EQ(ReadText(root + L"\\linked.txt"), "secret");
  EXPECT_EQ(zqtest::NamesIn(root), (std::vector<std::wstring>{L"linked.txt", L"src.txt"}))
      << "no temporary file is left";
  EXPECT_GT(pauses, 0);
}

INSTANTIATE_TEST_SUITE_P(Update, HardLinkedTarget,
                         testing::Values(HardLinkCase{"CopyOver", L"linked.txt=src.txt"},
                                         HardLinkCase{"Delete", L"NUL=linked.txt"}),
                         [](const testing::TestParamInfo<HardLinkCase>& info) { return std::string(info.param.name); });

// A copy replaces its destination by renaming a complete file over it: a
// destination that is held open is left as it was, and the entry fails.
TEST(CarryOutSection, CopiesByRenameAndKeepsWhatFailed) {
  TempFolder temp(L"copy");
  const std::wstring root = temp.path() + L"R";
  ASSERT_TRUE(MakeFolders(root + L"\\sub"));
  ASSERT_TRUE(WriteText(root + L"\\src.txt", "new"));
  ASSERT_TRUE(WriteText(root + L"\\sub\\held.txt", "held"));
  ASSERT_TRUE(WriteText(root + L"\\sub\\old.txt", "old"));
  const UniqueFile held(::CreateFileW((root + L"\\sub\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);

  const auto failed = CarryOutSection(
      root, Section({L"sub\\old.txt=src.txt", L"sub\\held.txt=src.txt", L"sub\\fresh.txt=src.txt", L"NUL=src.txt"}),
      [](DWORD) {});

  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text, L"sub\\held.txt=src.txt");
  EXPECT_EQ(ReadText(root + L"\\sub\\old.txt"), "new");
  EXPECT_EQ(ReadText(root + L"\\sub\\fresh.txt"), "new");
  EXPECT_EQ(ReadText(root + L"\\sub\\held.txt"), "held");
  EXPECT_FALSE(Exists(root + L"\\src.txt"));
  EXPECT_EQ(zqtest::NamesIn(root + L"\\sub"), (std::vector<std::wstring>{L"fresh.txt", L"held.txt", L"old.txt"}));
}

// Names handed to the by-handle calls are single names inside the folder:
// anything that would reach elsewhere is refused before the system sees it.
TEST(FolderHandle, ActsOnlyOnPlainNamesInsideTheFolder) {
  TempFolder temp(L"folder");
  const std::wstring folderPath = temp.path() + L"F";
  ASSERT_TRUE(MakeFolders(folderPath));
  ASSERT_TRUE(WriteText(temp.path() + L"beside.txt", "beside"));
  EXPECT_FALSE(FolderHandle::Open(temp.path() + L"beside.txt"));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));

  const std::optional<FolderHandle> folder = FolderHandle::Open(folderPath);
  ASSERT_TRUE(folder);
  std::wstring temporaryName;
  const UniqueFile temporary = folder->CreateTemporaryFile(temporaryName);
  ASSERT_TRUE(temporary);
  for (const wchar_t* name : {L"..\\beside.txt", L"sub\\x.txt", L"..", L"", L"x.txt:stream", L"C:\\x.txt"}) {
    EXPECT_FALSE(folder->RenameInto(temporary.get(), name, true)) << Ansi(name);
    EXPECT_FALSE(folder->OpenFile(name, FILE_READ_ATTRIBUTES)) << Ansi(name);
  }
  EXPECT_EQ(ReadText(temp.path() + L"beside.txt"), "beside");
  EXPECT_TRUE(folder->RenameInto(temporary.get(), L"done.txt", false));
  EXPECT_EQ(zqtest::NamesIn(folderPath), std::vector<std::wstring>{L"done.txt"});
}

// A tree without links goes whole, read-only files included; a missing one
// counts as gone.
TEST(DeleteTree, RemovesNestedFoldersAndReadOnlyFiles) {
  TempFolder temp(L"tree");
  const std::wstring tree = temp.path() + L"T";
  ASSERT_TRUE(MakeFolders(tree + L"\\a\\b"));
  ASSERT_TRUE(WriteText(tree + L"\\top.txt", "x"));
  ASSERT_TRUE(WriteText(tree + L"\\a\\b\\deep.txt", "x"));
  ASSERT_TRUE(::SetFileAttributesW((tree + L"\\a\\b\\deep.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(DeleteTree(tree));
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(DeleteTree(tree)) << "nothing left to remove";
}

// Folders made by the CTest fixture update_links, with Unix symbolic links
// that Wine shows as reparse points (Wine can make neither junctions nor
// symbolic links itself, and moving a link from Windows moves its target).
std::wstring LinksFolder() {
  wchar_t folder[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"ZQ_LINKS", folder, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(folder) : std::wstring();
}

}  // namespace

// The destination folder is checked, then swapped at the first retry: the
// folder holding it is moved away and one whose "sub" is a link leading out
// of the installation takes its name. The retries act on the folder that
// was checked, or fail; the file outside is never touched. (Windows carries
// the copy out in the moved folder. Wine names a handle by the path it was
// opened under, so the file opened in the moved folder is named through the
// link, outside, and the entry is refused.)
TEST(Links, DISABLED_SwapAfterTheCheck) {
  const std::wstring links = LinksFolder();
  ASSERT_FALSE(links.empty()) << "run through CTest: update_links makes the links";
  const std::wstring root = links + L"\\swap";
  const std::wstring outside = links + L"\\outside-swap";
  ASSERT_TRUE(MakeFolders(root + L"\\A\\sub"));
  ASSERT_TRUE(WriteText(root + L"\\A\\sub\\dest.txt", "old"));
  ASSERT_TRUE(WriteText(root + L"\\src.txt", "new"));
  UniqueFile held(::CreateFileW((root + L"\\A\\sub\\dest.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);

  int pauses = 0;
  const auto failed = CarryOutSection(root, Section({L"A\\sub\\dest.txt=src.txt"}), [&](DWORD) {
    if (pauses++ > 0) return;
    held.reset();
    ASSERT_TRUE(::MoveFileW((root + L"\\A").c_str(), (root + L"\\A-checked").c_str()));
    ASSERT_TRUE(::MoveFileW((root + L"\\B").c_str(), (root + L"\\A").c_str()));
    ASSERT_EQ(ReadText(root + L"\\A\\sub\\dest.txt"), "outside") << "the name now leads outside";
  });

  ASSERT_GT(pauses, 0) << "the first attempt must fail for the swap to happen";
  EXPECT_EQ(ReadText(outside + L"\\dest.txt"), "outside");
  EXPECT_EQ(zqtest::NamesIn(outside), std::vector<std::wstring>{L"dest.txt"});
  const std::string checked = ReadText(root + L"\\A-checked\\sub\\dest.txt");
  if (checked == "new") {
    EXPECT_TRUE(failed.empty());
  } else {
    EXPECT_EQ(checked, "old");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text, L"A\\sub\\dest.txt=src.txt");
  }
  EXPECT_EQ(zqtest::NamesIn(root + L"\\A-checked\\sub"), std::vector<std::wstring>{L"dest.txt"});
}

// A link inside a tree is listed as a link, never walked into, and removing
// the tree leaves what the link leads to alone. (Windows removes the link
// itself; Wine follows it whenever it is opened, so it stays there, and the
// tree with it.)
TEST(Links, DISABLED_TreeWalks) {
  const std::wstring links = LinksFolder();
  ASSERT_FALSE(links.empty()) << "run through CTest: update_links makes the links";
  const std::wstring tree = links + L"\\tree";
  const std::wstring outside = links + L"\\outside-tree";
  ASSERT_TRUE(WriteText(tree + L"\\top.txt", "x"));
  ASSERT_TRUE(WriteText(tree + L"\\deeper\\deep.txt", "x"));
  ASSERT_TRUE(Exists(tree + L"\\deeper\\link\\kept.txt")) << "the fixture's link is missing";

  std::vector<std::wstring> files;
  std::vector<std::wstring> found;
  ASSERT_TRUE(ListFilesBelow(tree, files, found));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::wstring>{L"deeper\\deep.txt", L"top.txt"}));
  EXPECT_EQ(found, std::vector<std::wstring>{L"deeper\\link"});

  const bool removed = DeleteTree(tree);
  EXPECT_EQ(ReadText(outside + L"\\kept.txt"), "kept");
  EXPECT_FALSE(Exists(tree + L"\\top.txt"));
  EXPECT_FALSE(Exists(tree + L"\\deeper\\deep.txt"));
  EXPECT_EQ(removed, !Exists(tree));
}
