// CDLLModule: owner of one library that the plug-in loads at run time rather
// than links, with the entry points that derived classes resolve from it.
//
// The plug-in links none of the libraries that do its real work (scan engine,
// update component, process-status library): a missing or broken one must
// degrade a run, not stop the host from loading the plug-in.
#pragma once

#include "win/UniqueHandle.h"

#include <string>

class CDLLModule {
 public:
  CDLLModule() = default;
  CDLLModule(const CDLLModule&) = delete;
  CDLLModule& operator=(const CDLLModule&) = delete;
  virtual ~CDLLModule() = default;

  // Frees the library and sets every entry point to null: the plug-in frees
  // its libraries after each run and loads them again for the next.
  void Unload() noexcept;
  // Loads the library at `path` (null: GetDefaultPath()), freeing a library
  // loaded before, and resolves every entry point again (null when missing).
  // True when a library is loaded afterwards.
  virtual bool Load(const wchar_t* path) noexcept = 0;
  virtual std::wstring GetDefaultPath() const = 0;

  HMODULE LibraryHandle() const noexcept { return libraryHandle_.get(); }

 protected:
  // Frees the current library and loads the new one. With a full path,
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the system look for the library's
  // own dependencies in its folder first.
  bool LoadLibraryAt(const wchar_t* path, DWORD flags = LOAD_WITH_ALTERED_SEARCH_PATH) noexcept;
  // `path`, or GetDefaultPath() loaded with `defaultFlags` when it is null.
  // Without memory for the default path nothing is loaded.
  bool LoadPathOrDefault(const wchar_t* path, DWORD defaultFlags = LOAD_WITH_ALTERED_SEARCH_PATH) noexcept;
  // Sets every entry point from the loaded library (null when it lacks one,
  // or when no library is loaded).
  virtual void ResolveEntryPoints() noexcept = 0;

  UniqueLibrary libraryHandle_;
};
