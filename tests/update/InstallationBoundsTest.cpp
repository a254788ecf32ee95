// Which paths of the replacement list name a file inside the installation,
// on real folders: every form that could leave the root, beside forms that
// stay inside it.
#include "UpdateTestSupport.h"

#include "update/InstallationBounds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct BoundsCase {
  const char* name;
  std::wstring entry;     // as the list gives it; "<root>" stands for the root
  std::wstring resolved;  // below the root; empty: refused
};
void PrintTo(const BoundsCase& c, std::ostream* out) { *out << c.name; }

class Bounds : public testing::TestWithParam<BoundsCase> {};

std::wstring WithRoot(std::wstring text, const std::wstring& root) {
  const std::wstring mark = L"<root>";
  for (size_t at = text.find(mark); at != std::wstring::npos; at = text.find(mark)) text.replace(at, mark.size(), root);
  return text;
}

TEST_P(Bounds, ResolvesAgainstTheRootAndRefusesWhatLeavesIt) {
  TempFolder temp(L"bounds");
  const std::wstring root = temp.path() + L"Root";
  ASSERT_TRUE(MakeFolders(root + L"\\sub"));
  ASSERT_TRUE(MakeFolders(temp.path() + L"RootSibling"));
  const InstallationBounds bounds(root);

  const auto resolved = bounds.Resolve(WithRoot(GetParam().entry, root));
  if (GetParam().resolved.empty()) {
    EXPECT_FALSE(resolved) << Ansi(*resolved);
  } else {
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, root + L"\\" + GetParam().resolved);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Bounds,
    testing::Values(BoundsCase{"Relative", L"a.txt", L"a.txt"},
                    BoundsCase{"RelativeInNewFolders", L"new\\deeper\\a.txt", L"new\\deeper\\a.txt"},
                    BoundsCase{"DotsThatStayInside", L"sub\\.\\..\\sub\\a.txt", L"sub\\a.txt"},
                    BoundsCase{"ForwardSlashes", L"sub/a.txt", L"sub\\a.txt"},
                    BoundsCase{"AbsoluteInside", L"<root>\\sub\\a.txt", L"sub\\a.txt"}, BoundsCase{"Empty", L"", L""},
                    BoundsCase{"TheRootItself", L".", L""}, BoundsCase{"ClimbsOut", L"..\\a.txt", L""},
                    BoundsCase{"ClimbsOutThroughASubfolder", L"sub\\..\\..\\a.txt", L""},
                    BoundsCase{"SiblingSharingTheRootsName", L"..\\RootSibling\\a.txt", L""},
                    BoundsCase{"AbsoluteSibling", L"<root>Sibling\\a.txt", L""},
                    BoundsCase{"AbsoluteElsewhere", L"C:\\windows\\a.txt", L""},
                    BoundsCase{"RootedWithoutDrive", L"\\a.txt", L""}, BoundsCase{"DriveRelative", L"C:a.txt", L""},
                    BoundsCase{"Stream", L"a.txt:hidden", L""}, BoundsCase{"Unc", L"\\\\server\\share\\a.txt", L""},
                    BoundsCase{"DevicePrefix", L"\\\\?\\<root>\\a.txt", L""}, BoundsCase{"DeviceName", L"CON", L""}),
    [](const testing::TestParamInfo<BoundsCase>& info) { return std::string(info.param.name); });

// Short names and other letter cases of the root name the same folder.
TEST(Bounds, ShortNamesAndLetterCaseOfTheRootAreInside) {
  TempFolder temp(L"bounds");
  const std::wstring root = temp.path() + L"Long Installation Name";
  ASSERT_TRUE(MakeFolders(root));
  wchar_t shortRoot[MAX_PATH] = {};
  ASSERT_GT(::GetShortPathNameW(root.c_str(), shortRoot, MAX_PATH), 0u);
  ASSERT_NE(std::wstring(shortRoot), root);
  std::wstring upperRoot = root;
  for (wchar_t& c : upperRoot) c = static_cast<wchar_t>(::towupper(c));
  const InstallationBounds bounds(root);

  EXPECT_TRUE(bounds.Resolve(std::wstring(shortRoot) + L"\\a.txt"));
  EXPECT_TRUE(bounds.Resolve(upperRoot + L"\\a.txt"));
  EXPECT_FALSE(bounds.Resolve(std::wstring(shortRoot) + L"\\..\\a.txt"));
}

}  // namespace

// A link inside the root that leads out of it: a file below the link lies
// outside. Needs the Unix symbolic link that the CTest fixture
// update_linked_root makes, so it runs only as its own CTest test
// (update.BoundsFollowLinks), not among the discovered ones.
TEST(Bounds, DISABLED_LinkLeadingOutOfTheRootIsOutside) {
  wchar_t folder[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"ZQ_LINKED_ROOT", folder, MAX_PATH);
  ASSERT_TRUE(length > 0 && length < MAX_PATH) << "run through CTest: update_linked_root makes the link";
  const std::wstring root = std::wstring(folder) + L"\\Root";
  const InstallationBounds bounds(root);
  ASSERT_TRUE(Exists(root + L"\\escape\\outside.txt")) << "the fixture's link is missing";

  EXPECT_FALSE(bounds.Resolve(L"escape\\outside.txt"));
  EXPECT_FALSE(bounds.Resolve(L"escape\\new.txt"));
  EXPECT_FALSE(bounds.Resolve(root + L"\\escape\\outside.txt"));
  EXPECT_TRUE(bounds.Resolve(L"inside.txt"));
}
