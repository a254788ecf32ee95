/*
 * Each load frees the old library first, so at most one is held, and Unload re-resolves with no
 * library so that the entry points become null.
 */
#include "dllmodule/DLLModule.h"

void CDLLModule::Unload() noexcept {
  libraryHandle_.reset();
  ResolveEntryPoints();
}

bool CDLLModule::LoadLibraryAt(const wchar_t* path, DWORD flags) noexcept {
  libraryHandle_.reset();
  if (path != nullptr) libraryHandle_.reset(::LoadLibraryExW(path, nullptr, flags));
  return static_cast<bool>(libraryHandle_);
}

bool CDLLModule::LoadPathOrDefault(const wchar_t* path, DWORD defaultFlags) noexcept {
  if (path != nullptr) return LoadLibraryAt(path);
  try {
    return LoadLibraryAt(GetDefaultPath().c_str(), defaultFlags);
  } catch (...) {
    // If building the default path throws, the old library is still freed and the call returns
    // false.
    return LoadLibraryAt(nullptr);
  }
}
