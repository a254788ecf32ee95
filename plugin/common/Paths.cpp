/*
 * Derives folder paths from a module's file name and compares paths with only ASCII letters
 * folded; every cut is made at the last backslash found by rfind, so a forward slash is never
 * taken as a separator.
 */
#include "common/Paths.h"

std::wstring ExeFolder() {
  const std::wstring path = ModuleFileName(nullptr);
  const auto slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return {};
  return path.substr(0, slash + 1);
}

std::wstring ModuleFolderPath(HMODULE module, std::wstring_view relative) {
  std::wstring path = ModuleFileName(module);
  const auto slash = path.rfind(L'\\');
  // With no backslash, erase(0) empties the path, so the result is `relative` alone.
  path.erase(slash == std::wstring::npos ? 0 : slash + 1);
  path.append(relative);
  return path;
}

std::wstring CutAtLastBackslash(std::wstring_view path) {
  const auto slash = path.rfind(L'\\');
  if (slash == std::wstring_view::npos) return {};
  return std::wstring(path.substr(0, slash));
}

namespace {
// Only 'A' to 'Z' are folded, by adding 32; every other character keeps its case.
wchar_t FoldAscii(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }
}  // namespace

bool EqualPathsAsciiNoCase(std::wstring_view a, std::wstring_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}
