#include "PendingInstall.h"

#include "ExpertModule.h"
#include "win/FolderAccess.h"
#include "win/UniqueHandle.h"

#include <windows.h>

#include <vector>

namespace {

std::wstring WithoutLastPart(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Relative paths of every file below `folder` (`prefix` leads each one).
void CollectFiles(const std::wstring& folder, const std::wstring& prefix, std::vector<std::wstring>& files) {
  WIN32_FIND_DATAW found{};
  const UniqueFind find(::FindFirstFileW((folder + L"\\*").c_str(), &found));
  if (!find) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      CollectFiles(folder + L"\\" + name, prefix + name + L"\\", files);
    } else {
      files.push_back(prefix + name);
    }
  } while (::FindNextFileW(find.get(), &found));
}

void MakeFolders(const std::wstring& folder) {
  if (folder.empty() || ::GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  MakeFolders(WithoutLastPart(folder));
  ::CreateDirectoryW(folder.c_str(), nullptr);
}

// Removes `folder` with everything below it.
void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW found{};
  {
    const UniqueFind find(::FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (find) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(path);
        } else {
          ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
          ::DeleteFileW(path.c_str());
        }
      } while (::FindNextFileW(find.get(), &found));
    }
  }
  ::RemoveDirectoryW(folder.c_str());
}

// Written as UTF-16 with a byte-order mark, so that the profile functions
// keep paths that the ANSI code page cannot hold.
bool WriteRenameList(const std::wstring& listPath, const std::wstring& section) {
  UniqueFile file(::CreateFileW(listPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file) return false;
  const std::wstring text = L"\xFEFF[rename]\r\n" + section;
  DWORD written = 0;
  const DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  return ::WriteFile(file.get(), text.data(), bytes, &written, nullptr) && written == bytes;
}

}  // namespace

std::wstring InstallPackage(const std::wstring& packageFolder, const std::wstring& pluginPath) {
  const std::wstring installation = WithoutLastPart(WithoutLastPart(pluginPath));
  if (installation.empty()) return L"the plug-in's path names no installation";
  // EndingUpdate finds its installation by this module name only.
  if (_wcsicmp(pluginPath.c_str() + pluginPath.rfind(L'\\') + 1, L"WyMemScan.dll") != 0) {
    return L"the plug-in's file must be named WyMemScan.dll";
  }
  std::vector<std::wstring> files;
  CollectFiles(packageFolder, L"", files);
  if (files.empty()) return L"the package holds no files";

  // EndingUpdate copies only from and to files inside the installation, so
  // the package is staged there first and listed from its staged copy.
  const std::wstring staging = installation + L"\\install\\pending";
  // The update list decides what replaces which file of the installation:
  // its folder gets the suite's access list before anything is put there.
  if (!EnsureSuiteFolder(installation + L"\\install")) return L"cannot create the install folder";
  RemoveTree(staging);
  std::wstring section;
  for (const std::wstring& file : files) {
    const std::wstring staged = staging + L"\\" + file;
    MakeFolders(WithoutLastPart(staged));
    if (!::CopyFileW((packageFolder + L"\\" + file).c_str(), staged.c_str(), FALSE)) {
      RemoveTree(staging);
      return L"cannot stage " + file;
    }
    const std::wstring destination = installation + L"\\" + file;
    MakeFolders(WithoutLastPart(destination));
    section += destination + L"=" + staged + L"\r\n";
  }
  MakeFolders(installation + L"\\install");
  if (!WriteRenameList(installation + L"\\install\\WinInit.ini", section)) return L"cannot write the rename list";
  // EndingUpdate goes on to the list only once it has removed the data
  // folder, which the new package's data replaces.
  MakeFolders(installation + L"\\Data");

  const UniqueLibrary plugin(::LoadLibraryExW(pluginPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!plugin) return L"cannot load the plug-in";
  const auto endingUpdate = GetProc<EndingUpdateFn>(plugin.get(), "EndingUpdate");
  if (endingUpdate == nullptr) return L"the plug-in has no EndingUpdate";
  endingUpdate();
  RemoveTree(staging);
  return {};
}
