/*
 * Folds ASCII case for path comparison and adds or strips the long-path prefix, so
 * WithoutLongPathPrefix undoes what LongPathForm adds to drive and network paths.
 */
#include "win/PathForms.h"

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

std::wstring LongPathForm(std::wstring_view path) {
  const bool drivePath = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
  if (drivePath) return L"\\\\?\\" + std::wstring(path);
  const bool prefixed = path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\");
  if (!prefixed && path.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + std::wstring(path.substr(2));
  return std::wstring(path);
}

std::wstring WithoutLongPathPrefix(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(path.substr(8));
  if (path.starts_with(L"\\\\?\\")) return std::wstring(path.substr(4));
  return std::wstring(path);
}
