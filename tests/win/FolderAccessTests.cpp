// The access list of the folders the suite writes. Wine does not enforce
// access lists, so the list is read back from the folder: it must grant
// nothing to anyone but SYSTEM, Administrators and (inside the user's own
// profile) the running user. Wine keeps only what it can map to the Unix
// owner, group and others, which is enough to see whether others were
// given anything.
#include "TestSupport.h"

#include "win/FolderAccess.h"
#include "win/PathRules.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

namespace {

using zqtest::TempFolder;

std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  const UniqueLocalMemory owner(text);
  return text;
}

std::wstring CurrentUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(raw);
  std::uint8_t buffer[256];
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return {};
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// The SIDs that the folder's list grants anything to, as read back.
std::optional<std::set<std::wstring>> GrantedSids(const std::wstring& folder) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const UniqueLocalMemory owner(descriptor);
  std::set<std::wstring> sids;
  if (list == nullptr) return std::set<std::wstring>{L"(no list: everyone)"};
  for (DWORD i = 0; i < list->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!::GetAce(list, i, reinterpret_cast<void**>(&ace))) return std::nullopt;
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    sids.insert(SidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  return sids;
}

std::wstring ProfileFolder() {
  wchar_t path[MAX_PATH] = {};
  return SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, path)) ? path : L"";
}

TEST(FolderAccess, CreatedFolderGrantsNothingToOtherUsers) {
  TempFolder parent;
  const std::wstring plain = parent / L"plain", suite = parent / L"virBackup";
  ASSERT_TRUE(::CreateDirectoryW(plain.c_str(), nullptr));
  bool listSet = false;
  ASSERT_TRUE(EnsureSuiteFolder(suite, &listSet));
  EXPECT_TRUE(listSet);

  const std::set<std::wstring> allowed{L"S-1-5-18", L"S-1-5-32-544", CurrentUser()};
  const auto plainSids = GrantedSids(plain);
  ASSERT_TRUE(plainSids.has_value());
  // The read-back can tell: a folder made the plain way lets others in.
  EXPECT_FALSE(std::includes(allowed.begin(), allowed.end(), plainSids->begin(), plainSids->end()))
      << "a plain folder grants others nothing here, so this test cannot see the difference";
  const auto suiteSids = GrantedSids(suite);
  ASSERT_TRUE(suiteSids.has_value());
  EXPECT_FALSE(suiteSids->empty());
  for (const std::wstring& sid : *suiteSids) {
    EXPECT_EQ(allowed.count(sid), 1u) << "granted to " << std::string(sid.begin(), sid.end());
  }
  EXPECT_EQ(suiteSids->count(L"S-1-5-18"), 1u) << "SYSTEM keeps its access";

  // Made again, the folder stays and is still used.
  EXPECT_TRUE(EnsureSuiteFolder(suite, &listSet));
}

TEST(FolderAccess, RunningUserIsAddedOnlyInsideTheUsersOwnProfile) {
  const std::wstring user = CurrentUser(), profile = ProfileFolder();
  ASSERT_FALSE(user.empty());
  ASSERT_FALSE(profile.empty());
  const std::wstring inProfile = SuiteFolderAccessList(profile + L"\\ZqSuite\\virBackup");
  const std::wstring machineWide = SuiteFolderAccessList(L"C:\\ZqSuite\\virBackup");
  for (const std::wstring& list : {inProfile, machineWide}) {
    EXPECT_TRUE(list.starts_with(L"D:P(")) << "nothing inherited from the suite folder";
    EXPECT_NE(list.find(L"(A;OICI;FA;;;SY)"), std::wstring::npos);
    EXPECT_NE(list.find(L"(A;OICI;FA;;;BA)"), std::wstring::npos);
    EXPECT_EQ(list.find(L"WD)"), std::wstring::npos);
    EXPECT_EQ(list.find(L"BU)"), std::wstring::npos);
  }
  EXPECT_NE(inProfile.find(L";;;" + user + L")"), std::wstring::npos);
  EXPECT_EQ(machineWide.find(user), std::wstring::npos);
  // A namesake of the profile folder is not inside it.
  EXPECT_EQ(SuiteFolderAccessList(profile + L"x\\ZqSuite\\log").find(user), std::wstring::npos);
}

// A link planted where the folder belongs would carry the list, and every
// file written there, to wherever it points.
TEST(FolderAccess, FileOrLinkInPlaceOfTheFolderIsNotUsed) {
  TempFolder parent;
  ASSERT_TRUE(zqtest::WriteText(parent / L"log", "a file, not a folder"));
  EXPECT_FALSE(EnsureSuiteFolder(parent / L"log"));
  EXPECT_FALSE(EnsureSuiteFolder(parent / L"missing\\log")) << "only the last level is made";

  wchar_t linked[MAX_PATH] = {};
  ASSERT_GT(::GetEnvironmentVariableW(L"ZQ_LINKED_FOLDER", linked, MAX_PATH), 0u)
      << "run through CTest: its fixture win_linked_folder makes the link";
  const std::wstring link = std::wstring(linked) + L"\\virBackup";
  ASSERT_NE(::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "the fixture's link";
  EXPECT_FALSE(EnsureSuiteFolder(link));
}

}  // namespace
