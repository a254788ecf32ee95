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
  path.erase(slash == std::wstring::npos ? 0 : slash + 1);
  path.append(relative);
  return path;
}

std::wstring CutAtLastBackslash(std::wstring_view path) {
  const auto slash = path.rfind(L'\\');
  if (slash == std::wstring_view::npos) return {};
  return std::wstring(path.substr(0, slash));
}
