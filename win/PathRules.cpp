/*
 * Checks and compares file paths as the Win32 file functions see them. NormalizedPath strips a
 * long-path prefix, turns slashes into backslashes, resolves the result with GetFullPathNameW and
 * trims trailing backslashes short of a root; SamePath and PathIsInside compare those forms
 * ordinally, ignoring case. PathNameProblem sets the root aside with NamesPart and checks each
 * later name, and SafeFileName rewrites one name so it passes those checks.
 */
#include "win/PathRules.h"

#include <windows.h>

namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";

bool IsSeparator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t UpperAscii(wchar_t c) noexcept { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

// Only `text` is folded, so `upper` must already be in capitals, as every constant passed here is.
bool EqualsAsciiNoCase(std::wstring_view text, std::wstring_view upper) noexcept {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (UpperAscii(text[i]) != upper[i]) return false;
  }
  return true;
}

bool IsDeviceDigit(wchar_t c) noexcept {
  // Win32 parsing takes the superscript digits one to three as digits too.
  return (c >= L'0' && c <= L'9') || c == L'\u00B9' || c == L'\u00B2' || c == L'\u00B3';
}

// Control characters, the characters Windows refuses in file names, and both separators, since the
// input is a single name.
bool IsRefusedNameCharacter(wchar_t c) noexcept {
  return c < 0x20 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'/' || c == L'\\' || c == L'|' ||
         c == L'?' || c == L'*';
}

// The part of a path after its root ("C:\", "\\server\share\", a long-path
// prefix), where only names follow.
std::wstring_view NamesPart(std::wstring_view path) noexcept {
  if (path.starts_with(kLongUncPrefix)) {
    path.remove_prefix(kLongUncPrefix.size());
  } else if (path.starts_with(kLongPrefix)) {
    path.remove_prefix(kLongPrefix.size());
  } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    path.remove_prefix(2);
  } else {
    // A plain path loses only its drive letter and colon; a leading separator stays, so the first
    // name checked is empty and passes.
    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':') path.remove_prefix(2);
    return path;
  }
  // Example: \\?\C:\dir\a leaves C:\dir\a after the prefix, and \dir\a after the drive.
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':') return path.substr(2);
  // A network path: server and share are names the local file system never
  // parses.
  for (int skipped = 0; skipped < 2; ++skipped) {
    const std::size_t separator = path.find_first_of(L"\\/");
    // Each pass drops up to the next separator: \\srv\share\a\b leaves a\b; with too few
    // separators nothing is left.
    path = separator == std::wstring_view::npos ? std::wstring_view{} : path.substr(separator + 1);
  }
  return path;
}

std::wstring FullPathName(const std::wstring& path) {
  // Asked with no buffer, the call returns the size needed, terminator included.
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  // The second call returns the length without the terminator; 0, or one not below the first size,
  // yields empty.
  if (length == 0 || length >= size) return {};
  full.resize(length);
  return full;
}

bool IsRoot(std::wstring_view path) noexcept {
  if (path.size() == 3 && path[1] == L':') return true;
  // "\\server\share\": the separator after the share ends the root.
  if (!path.starts_with(L"\\\\")) return false;
  const std::size_t server = path.find(L'\\', 2);
  return server != std::wstring_view::npos && path.find(L'\\', server + 1) == path.size() - 1;
}

}  // namespace

std::wstring LongPathForm(std::wstring_view path) {
  const bool drivePath = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
  if (drivePath) return std::wstring(kLongPrefix) + std::wstring(path);
  const bool prefixed = path.starts_with(kLongPrefix) || path.starts_with(kDevicePrefix);
  if (!prefixed && path.starts_with(L"\\\\")) return std::wstring(kLongUncPrefix) + std::wstring(path.substr(2));
  return std::wstring(path);
}

std::wstring WithoutLongPathPrefix(std::wstring_view path) {
  if (path.starts_with(kLongUncPrefix)) return L"\\\\" + std::wstring(path.substr(kLongUncPrefix.size()));
  if (path.starts_with(kLongPrefix)) return std::wstring(path.substr(kLongPrefix.size()));
  return std::wstring(path);
}

std::wstring NormalizedPath(std::wstring_view path) {
  std::wstring text = WithoutLongPathPrefix(path);
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.empty()) return {};
  std::wstring full = FullPathName(text);
  while (full.size() > 1 && full.back() == L'\\' && !IsRoot(full)) full.pop_back();
  return full;
}

bool SameName(std::wstring_view a, std::wstring_view b) noexcept {
  // CompareStringOrdinal with case ignored matches code units without locale rules.
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool SamePath(std::wstring_view a, std::wstring_view b) {
  const std::wstring normalA = NormalizedPath(a), normalB = NormalizedPath(b);
  // Two paths that both fail to normalize are not the same.
  return !normalA.empty() && SameName(normalA, normalB);
}

bool PathIsInside(std::wstring_view path, std::wstring_view folder) {
  const std::wstring normalPath = NormalizedPath(path), normalFolder = NormalizedPath(folder);
  if (normalPath.empty() || normalFolder.empty() || normalPath.size() < normalFolder.size()) return false;
  if (!SameName(std::wstring_view(normalPath).substr(0, normalFolder.size()), normalFolder)) return false;
  // The match must end at a separator: C:\dir holds C:\dir\x but not C:\dir2\x; a folder ending in
  // a backslash, such as C:\, needs no further check.
  return normalPath.size() == normalFolder.size() || normalFolder.back() == L'\\' ||
         normalPath[normalFolder.size()] == L'\\';
}

bool IsStreamName(std::wstring_view name) noexcept { return name.find(L':') != std::wstring_view::npos; }

bool IsReservedDeviceName(std::wstring_view name) noexcept {
  // The base name ends at the first dot, trailing spaces dropped: 'con .txt' gives CON; COM1 is
  // reserved but COM10 is not.
  std::wstring_view base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  for (std::wstring_view device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (EqualsAsciiNoCase(base, device)) return true;
  }
  return base.size() == 4 && IsDeviceDigit(base[3]) &&
         (EqualsAsciiNoCase(base.substr(0, 3), L"COM") || EqualsAsciiNoCase(base.substr(0, 3), L"LPT"));
}

std::wstring SafeFileName(std::wstring_view name) {
  std::wstring safe(name);
  for (wchar_t& c : safe) {
    if (IsRefusedNameCharacter(c)) c = L'_';
  }
  // Trailing dots and spaces are replaced back to the first other character: 'a. .' becomes
  // 'a___'.
  for (auto c = safe.rbegin(); c != safe.rend() && (*c == L'.' || *c == L' '); ++c) *c = L'_';
  // An empty or reserved name gets a leading underscore, so NUL.txt becomes _NUL.txt.
  if (safe.empty() || IsReservedDeviceName(safe)) safe.insert(safe.begin(), L'_');
  return safe;
}

std::wstring PathNameProblem(std::wstring_view path) {
  if (path.starts_with(kDevicePrefix)) return L"it is a device path";
  if (path.starts_with(kLongPrefix) && !path.starts_with(kLongUncPrefix) &&
      !(path.size() >= 6 && IsDriveLetter(path[4]) && path[5] == L':')) {
    return L"it is a device path";
  }
  std::wstring_view names = NamesPart(path);
  // Names are checked from the root outward and the first problem is returned; empty means none
  // was found.
  while (!names.empty()) {
    const std::size_t separator = names.find_first_of(L"\\/");
    const std::wstring_view name = names.substr(0, separator);
    if (IsStreamName(name)) return L"'" + std::wstring(name) + L"' names a stream of another file";
    if (IsReservedDeviceName(name)) return L"'" + std::wstring(name) + L"' is a device name";
    if (separator == std::wstring_view::npos) break;
    names.remove_prefix(separator + 1);
  }
  return {};
}

namespace {
wchar_t FoldAscii(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }
}  // namespace

bool EqualPathsAsciiNoCase(std::wstring_view a, std::wstring_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}
