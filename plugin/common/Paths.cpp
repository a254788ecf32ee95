#include "common/Paths.h"

#include "module/ModuleState.h"

#include <vector>

std::wstring ModuleFileName(HMODULE module) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A full buffer means the name may have been cut: try again larger.
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring ExeFolder() {
  const std::wstring path = ModuleFileName(nullptr);
  const auto slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return {};
  return path.substr(0, slash + 1);
}

std::wstring ModuleFolderPath(std::wstring_view relative) {
  std::wstring path = ModuleFileName(moduleHandle);
  const auto slash = path.rfind(L'\\');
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
wchar_t FoldAscii(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }
}  // namespace

bool EqualPathsAsciiNoCase(std::wstring_view a, std::wstring_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}
