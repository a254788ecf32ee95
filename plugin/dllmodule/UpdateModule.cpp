/*
 * Loads the update component and resolves its single export by ordinal, not by name. Load
 * re-resolves even after a failed load, leaving the factory null.
 */
#include "dllmodule/UpdateModule.h"

#include "common/Paths.h"

namespace ZqExpert {

namespace {
constexpr WORD kUpdateCheckerFactoryOrdinal = 12;
}

std::wstring CUpdateModule::GetDefaultPath() const {
  std::wstring path = ExeFolder();
  // A separator is added only when missing, so an empty folder yields the root-relative
  // "\Install\ZQolX.dll".
  if (path.empty() || path.back() != L'\\') path += L'\\';
  return path + L"Install\\ZQolX.dll";
}

bool CUpdateModule::Load(const wchar_t* path) noexcept {
  const bool loaded = LoadPathOrDefault(path);
  ResolveEntryPoints();
  return loaded;
}

void CUpdateModule::ResolveEntryPoints() noexcept {
  updateCheckerFactory =
      GetProc<UpdateCheckerFactory>(libraryHandle_.get(), MAKEINTRESOURCEA(kUpdateCheckerFactoryOrdinal));
}

}  // namespace ZqExpert
