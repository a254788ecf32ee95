// How every program of the suite compares paths and writes them in the
// form file functions take whatever their length.
#pragma once

#include <string>
#include <string_view>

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
