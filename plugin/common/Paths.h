// Path helpers shared by the subsystems: where the host executable and this
// module live, and how the scan pass compares module paths.
#pragma once

#include "win/ModuleFileName.h"

#include <windows.h>

#include <string>
#include <string_view>

// The host executable's path cut after its last backslash, so that it ends in
// a backslash; empty when the path has no backslash.
std::wstring ExeFolder();

// The path of `module` (null: the process's executable) with its file-name
// part replaced by `relative`.
std::wstring ModuleFolderPath(HMODULE module, std::wstring_view relative);

// `path` up to (not including) its last backslash; empty when there is none.
std::wstring CutAtLastBackslash(std::wstring_view path);

// Equal when both have the same length and every code unit matches after
// folding only the ASCII letters A-Z to a-z. Other letters must match exactly,
// because their case mapping depends on the file system and the locale.
bool EqualPathsAsciiNoCase(std::wstring_view a, std::wstring_view b) noexcept;

// `path` in the form that file functions take whatever its length and
// whatever its last component is called: "\\?\C:\..." for a drive path,
// "\\?\UNC\server\share\..." for a network path; a path already in that
// form, or relative, comes back as it is. Module paths are full paths as the
// kernel gives them, so nothing is lost by skipping the Win32 name parsing.
std::wstring LongPathForm(std::wstring_view path);

// `path` without the "\\?\" (or "\\?\UNC\") prefix that LongPathForm adds.
std::wstring WithoutLongPathPrefix(std::wstring_view path);
