#include "win/TreeWalk.h"

#include "win/FolderHandle.h"
#include "win/UniqueHandle.h"

#include <windows.h>

#include <optional>

namespace {

struct ListedEntry {
  std::wstring name;
  DWORD attributes = 0;
};

// The entries of `folder` but "." and "..". False when it cannot be listed.
bool ListFolder(const std::wstring& folder, std::vector<ListedEntry>& entries) {
  WIN32_FIND_DATAW found{};
  const UniqueFind find(::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!find) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back({std::wstring(name), found.dwFileAttributes});
  } while (::FindNextFileW(find.get(), &found));
  return ::GetLastError() == ERROR_NO_MORE_FILES;
}

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool IsFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Opened as itself (a link is not followed). A folder is held this way while
// the walk works below it: without sharing deletion, nobody can rename it or
// put another folder in its place meanwhile. Listing the folder needs a
// handle without DELETE access (Wine lists without sharing deletion), so the
// deletion itself opens it again.
UniqueFile OpenAsItself(const std::wstring& path, DWORD access) {
  return UniqueFile(::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
}

bool IsAt(HANDLE handle, const std::wstring& expectedFinal) {
  const std::optional<std::wstring> final = FinalPathOf(handle);
  return final && SamePath(*final, expectedFinal);
}

bool ClearReadOnly(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return false;
  if (!(basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) return true;
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

bool DeleteEntry(const std::wstring& path, const std::wstring& expectedFinal, DWORD listedAttributes);

bool DeleteContents(const std::wstring& folder, const std::wstring& folderFinal) {
  std::vector<ListedEntry> entries;
  if (!ListFolder(folder, entries)) return false;
  bool all = true;
  for (const ListedEntry& entry : entries) {
    all = DeleteEntry(folder + L"\\" + entry.name, folderFinal + L"\\" + entry.name, entry.attributes) && all;
  }
  return all;
}

// Empties the folder at `path` while holding it; false when it is not the
// folder at `expectedFinal` or something below it stays.
bool EmptyFolder(const std::wstring& path, const std::wstring& expectedFinal) {
  const UniqueFile held = OpenAsItself(path, FILE_LIST_DIRECTORY);
  if (!held || IsReparsePoint(held.get()) || !IsAt(held.get(), expectedFinal)) return false;
  return DeleteContents(path, expectedFinal);
}

// `expectedFinal` is where the entry is when it is what the listing showed.
bool DeleteEntry(const std::wstring& path, const std::wstring& expectedFinal, DWORD listedAttributes) {
  const bool plainFolder = IsFolder(listedAttributes) && !IsLink(listedAttributes);
  if (plainFolder && !EmptyFolder(path, expectedFinal)) return false;
  const UniqueFile entry = OpenAsItself(path, DELETE | FILE_WRITE_ATTRIBUTES);
  if (!entry) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  // A link opened as itself: removing it leaves what it leads to alone.
  if (IsReparsePoint(entry.get())) return DeleteByHandle(entry.get());
  // Listed as a link but opened as its target: this system cannot reach
  // the link alone, so it stays.
  if (IsLink(listedAttributes) || !IsAt(entry.get(), expectedFinal)) return false;
  return ClearReadOnly(entry.get()) && DeleteByHandle(entry.get());
}

bool ListBelow(const std::wstring& folder, const std::wstring& prefix, std::vector<std::wstring>& files,
               std::vector<std::wstring>& links) {
  std::vector<ListedEntry> entries;
  if (!ListFolder(folder, entries)) return false;
  for (const ListedEntry& entry : entries) {
    const std::wstring relative = prefix + entry.name;
    if (IsLink(entry.attributes)) {
      links.push_back(relative);
    } else if (IsFolder(entry.attributes)) {
      if (!ListBelow(folder + L"\\" + entry.name, relative + L"\\", files, links)) return false;
    } else {
      files.push_back(relative);
    }
  }
  return true;
}

}  // namespace

bool ListFilesBelow(const std::wstring& folder, std::vector<std::wstring>& files, std::vector<std::wstring>& links) {
  return ListBelow(folder, L"", files, links);
}

bool DeleteTree(const std::wstring& folder) {
  std::optional<std::wstring> final;
  {
    const UniqueFile root = OpenAsItself(folder, 0);
    if (!root) {
      const DWORD error = ::GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    // The folder itself a link: the link goes, not what it leads to.
    if (IsReparsePoint(root.get())) return DeleteEntry(folder, {}, FILE_ATTRIBUTE_REPARSE_POINT);
    // The contents are checked against where the folder really is.
    final = FinalPathOf(root.get());
  }
  if (!final) return false;
  return DeleteEntry(folder, *final, ::GetFileAttributesW(folder.c_str()));
}
