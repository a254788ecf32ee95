#include "dllmodule/DLLModule.h"

void CDLLModule::Unload() noexcept { libraryHandle.reset(); }

bool CDLLModule::LoadLibraryAt(const wchar_t* path, DWORD flags) noexcept {
  libraryHandle.reset();
  if (path != nullptr) libraryHandle.reset(::LoadLibraryExW(path, nullptr, flags));
  return static_cast<bool>(libraryHandle);
}
