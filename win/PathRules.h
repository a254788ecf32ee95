// How every program of the suite spells, compares and vets paths: the long
// form that file functions take at any length, one rule for "the same path",
// and the names that the file system would turn into something other than a
// plain file (a stream of another file, a device).
#pragma once

#include <string>
#include <string_view>

// `path` in the form that file functions take whatever its length and
// whatever its last component is called: "\\?\C:\..." for a drive path,
// "\\?\UNC\server\share\..." for a network path; a path already in that
// form, or relative, comes back as it is. The prefix skips the Win32 name
// parsing, so give it full paths only (as the kernel gives module paths).
std::wstring LongPathForm(std::wstring_view path);

// `path` without the "\\?\" (or "\\?\UNC\") prefix that LongPathForm adds.
std::wstring WithoutLongPathPrefix(std::wstring_view path);

// Equal when both have the same length and every code unit matches after
// folding only the ASCII letters A-Z to a-z. Other letters must match exactly:
// the scan pass compares module paths so, without asking the file system.
bool EqualPathsAsciiNoCase(std::wstring_view a, std::wstring_view b) noexcept;

// The path as it is compared: full (relative parts resolved against the
// current folder), without a long-path prefix, with "/" as "\", and without
// a final separator unless it is a root. Empty when it cannot be formed.
std::wstring NormalizedPath(std::wstring_view path);

// The one rule for "the same path": the normalized forms are equal under the
// system's ordinal case folding (CompareStringOrdinal), the folding the file
// system itself uses for names, independent of the user's locale.
bool SamePath(std::wstring_view a, std::wstring_view b);

// Two file or folder names (no separators involved) under the same rule.
bool SameName(std::wstring_view a, std::wstring_view b) noexcept;

// True when `path` names `folder` itself or something below it, under the
// same rule.
bool PathIsInside(std::wstring_view path, std::wstring_view folder);

// True when the name opens a stream of another file ("x.txt:y.dll").
bool IsStreamName(std::wstring_view name) noexcept;

// True when Win32 name parsing turns the name into a device: CON, PRN, AUX,
// NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 (and the superscript-digit forms),
// alone or followed by an extension ("CON.dll", "nul .txt").
bool IsReservedDeviceName(std::wstring_view name) noexcept;

// A file name that names a plain file in whatever folder it is put: a stream
// separator and the other characters Windows refuses become "_", a reserved
// device name gets a leading "_", and trailing dots and blanks (which Win32
// parsing drops) become "_". A name that is fine comes back unchanged.
std::wstring SafeFileName(std::wstring_view name);

// Why `path` cannot be written as a plain file, or empty when it can: a
// device path ("\\.\..."), a stream in any component, or a reserved device
// name in any component. Existing links are not looked at here.
std::wstring PathNameProblem(std::wstring_view path);
