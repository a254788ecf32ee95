/*
 * Builds the Sysnative and SysWOW64 paths under a Windows folder and rewrites paths that begin
 * with a system folder to begin with one of them instead. The plug-in uses this to open, from its
 * own bitness, the files that a process of the other bitness loaded.
 */
#include "common/Wow64Paths.h"

#include "common/Paths.h"

namespace {

std::wstring BelowWindows(std::wstring_view windowsFolder, std::wstring_view name) {
  std::wstring folder(windowsFolder);
  // One trailing backslash is dropped, so a Windows folder given with or without it yields a
  // single separator before the name.
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return folder + L"\\" + std::wstring(name);
}

}  // namespace

std::wstring NativeSystemFolder(std::wstring_view windowsFolder) { return BelowWindows(windowsFolder, L"Sysnative"); }

std::wstring Wow64SystemFolder(std::wstring_view windowsFolder) { return BelowWindows(windowsFolder, L"SysWOW64"); }

std::wstring OtherBitnessSystemFolder(std::wstring_view windowsFolder) {
  if constexpr (sizeof(void*) == 8) return Wow64SystemFolder(windowsFolder);
  return NativeSystemFolder(windowsFolder);
}

std::wstring RedirectSystemPath(std::wstring_view path, std::wstring_view systemFolder, std::wstring_view replacement) {
  const std::size_t folderLength = systemFolder.size();
  // The character after the folder must be a backslash, so a sibling such as "System32x" is not
  // taken. The path must also be longer than the folder, so the folder itself comes back
  // unchanged.
  const bool belowSystem = folderLength > 0 && path.size() > folderLength && path[folderLength] == L'\\' &&
                           EqualPathsAsciiNoCase(path.substr(0, folderLength), systemFolder);
  if (!belowSystem || replacement.empty()) return std::wstring(path);
  return std::wstring(replacement) + std::wstring(path.substr(folderLength));
}

std::wstring PathFrom32BitView(std::wstring_view nativePath, std::wstring_view systemFolder,
                               std::wstring_view windowsFolder) {
  // An empty Windows folder gives no replacement to aim at, so the path is returned as it is.
  if (windowsFolder.empty()) return std::wstring(nativePath);
  return RedirectSystemPath(nativePath, systemFolder, NativeSystemFolder(windowsFolder));
}

std::wstring PathFromWow64View(std::wstring_view wow64Path, std::wstring_view systemFolder,
                               std::wstring_view windowsFolder) {
  if (windowsFolder.empty()) return std::wstring(wow64Path);
  return RedirectSystemPath(wow64Path, systemFolder, Wow64SystemFolder(windowsFolder));
}
