#include "PendingInstall.h"

#include "ExpertModule.h"
#include "win/FolderAccess.h"
#include "win/TreeWalk.h"
#include "win/UniqueHandle.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace {

std::wstring WithoutLastPart(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

void MakeFolders(const std::wstring& folder) {
  if (folder.empty() || ::GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  MakeFolders(WithoutLastPart(folder));
  ::CreateDirectoryW(folder.c_str(), nullptr);
}

// True when the files `a` and `b` hold the same bytes.
bool SameContent(const std::wstring& a, const std::wstring& b) {
  constexpr DWORD kChunk = 1u << 16;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const UniqueFile first(::CreateFileW(a.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
  const UniqueFile second(::CreateFileW(b.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!first || !second) return false;
  LARGE_INTEGER firstSize{}, secondSize{};
  if (!::GetFileSizeEx(first.get(), &firstSize) || !::GetFileSizeEx(second.get(), &secondSize)) return false;
  if (firstSize.QuadPart != secondSize.QuadPart) return false;
  std::vector<char> firstChunk(kChunk), secondChunk(kChunk);
  for (;;) {
    DWORD firstRead = 0, secondRead = 0;
    if (!::ReadFile(first.get(), firstChunk.data(), kChunk, &firstRead, nullptr) ||
        !::ReadFile(second.get(), secondChunk.data(), kChunk, &secondRead, nullptr) || firstRead != secondRead) {
      return false;
    }
    if (firstRead == 0) return true;
    if (std::memcmp(firstChunk.data(), secondChunk.data(), firstRead) != 0) return false;
  }
}

// Removes the staged copy of every file that is in place and gives the
// others, whose staged copies and list entries stay for a retry.
std::vector<std::wstring> SettleStaging(const std::wstring& installation, const std::wstring& staging,
                                        const std::vector<std::wstring>& files) {
  std::vector<std::wstring> notInPlace;
  for (const std::wstring& file : files) {
    const std::wstring staged = staging + L"\\" + file;
    if (SameContent(installation + L"\\" + file, staged)) {
      ::DeleteFileW(staged.c_str());
    } else {
      notInPlace.push_back(file);
    }
  }
  if (notInPlace.empty()) DeleteTree(staging);
  return notInPlace;
}

std::wstring NotInPlaceReport(const std::vector<std::wstring>& notInPlace, size_t total, const std::wstring& staging) {
  constexpr size_t kNamed = 5;
  std::wstring report =
      std::to_wstring(notInPlace.size()) + L" of " + std::to_wstring(total) + L" files not in place (";
  for (size_t i = 0; i < notInPlace.size() && i < kNamed; ++i) report += (i ? L", " : L"") + notInPlace[i];
  if (notInPlace.size() > kNamed) report += L", ...";
  return report + L"); kept for a retry in " + staging + L" and install\\WinInit.ini";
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
  std::vector<std::wstring> links;
  // A link in the package would stage whatever it leads to.
  if (!ListFilesBelow(packageFolder, files, links)) return L"cannot list the package";
  if (!links.empty()) return L"the package holds a link: " + links.front();
  if (files.empty()) return L"the package holds no files";

  // EndingUpdate copies only from and to files inside the installation, so
  // the package is staged there first and listed from its staged copy.
  const std::wstring staging = installation + L"\\install\\pending";
  // The update list decides what replaces which file of the installation:
  // its folder gets the suite's access list before anything is put there.
  if (!EnsureSuiteFolder(installation + L"\\install")) return L"cannot create the install folder";
  if (!DeleteTree(staging)) return L"cannot empty " + staging;
  std::wstring section;
  for (const std::wstring& file : files) {
    const std::wstring staged = staging + L"\\" + file;
    MakeFolders(WithoutLastPart(staged));
    if (!::CopyFileW((packageFolder + L"\\" + file).c_str(), staged.c_str(), FALSE)) {
      DeleteTree(staging);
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
  // EndingUpdate reports nothing: only the files themselves say whether they
  // were put in place.
  const std::vector<std::wstring> notInPlace = SettleStaging(installation, staging, files);
  if (notInPlace.empty()) return {};
  return NotInPlaceReport(notInPlace, files.size(), staging);
}
