#include "win/FolderAccess.h"

#include "win/PathRules.h"
#include "win/SafeFile.h"
#include "win/UniqueHandle.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace {

// Protected (P): nothing inherited from the suite's folder. OICI: files and
// folders made inside inherit the entries.
constexpr std::wstring_view kMachineWideList = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::wstring CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  const UniqueLocalMemory owner(text);
  return text;
}

// The profile as the running user's environment names it. Not through
// SHGetFolderPathW: under Wine each call keeps memory, which a long-lived host
// loading the plug-in for run after run would pay for ever (measured: 2.6 MB
// over 90 load-run-unload rounds).
std::wstring UserProfileFolder() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"USERPROFILE", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return path;
}

// The security descriptor of the list for `folder`, allocated by the system.
UniqueLocalMemory AccessDescriptor(const std::wstring& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(SuiteFolderAccessList(folder).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return UniqueLocalMemory();
  }
  return UniqueLocalMemory(descriptor);
}

// Opened by handle without following a link: the list set below must land
// on this folder, never on whatever a planted junction points at.
UniqueFile OpenFolderItself(const std::wstring& path, DWORD access) {
  return UniqueFile(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool IsPlainFolder(HANDLE folder) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool SetList(HANDLE folder, PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) || !present) return false;
  return ::SetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, list, nullptr) == ERROR_SUCCESS;
}

// An existing folder keeps being used whether or not its list could be set;
// one that is a file or a link is not a folder of the suite.
bool SetListOnExisting(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor, bool& listSet) {
  // Asked by path as well as by handle below: some file systems (Unix links
  // under Wine) report a link only to a query by path.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  UniqueFile folder = OpenFolderItself(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES);
  if (!folder) {
    folder = OpenFolderItself(path, FILE_READ_ATTRIBUTES);
    return folder && IsPlainFolder(folder.get());
  }
  if (!IsPlainFolder(folder.get())) return false;
  listSet = descriptor != nullptr && SetList(folder.get(), descriptor);
  return true;
}

}  // namespace

std::wstring SuiteFolderAccessList(const std::wstring& folder) {
  std::wstring list(kMachineWideList);
  const std::wstring profile = UserProfileFolder();
  if (profile.empty() || !PathIsInside(folder, profile)) return list;
  const std::wstring user = CurrentUserSid();
  if (!user.empty()) list += L"(A;OICI;FA;;;" + user + L")";
  return list;
}

bool EnsureSuiteFolder(const std::wstring& folder, bool* listSet) noexcept {
  bool set = false;
  bool exists = false;
  try {
    const std::wstring path = LongPathForm(NormalizedPath(folder));
    const UniqueLocalMemory descriptor = AccessDescriptor(folder);
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), const_cast<HLOCAL>(descriptor.get()), FALSE};
    // Without a descriptor (out of memory) the folder is still made: the
    // suite keeps working, and the caller is told that the list is missing.
    const BOOL created = ::CreateDirectoryW(path.c_str(), descriptor ? &attributes : nullptr);
    if (created) {
      exists = true;
      set = static_cast<bool>(descriptor);
    } else if (IsNameTaken(::GetLastError()) || ::GetLastError() == ERROR_ACCESS_DENIED) {
      exists = SetListOnExisting(path, const_cast<HLOCAL>(descriptor.get()), set);
    }
  } catch (...) {
    exists = false;
  }
  if (listSet != nullptr) *listSet = set;
  return exists;
}
