// Wrapper of Windows' process-status library. Its entry points are typed
// from the SDK's declarations; the listing of one process's modules is
// scan/ModuleListing.h.
#pragma once

#include "dllmodule/DLLModule.h"

#include <psapi.h>

#include <cstddef>
#include <string>

// Windows' MODULEINFO under the names the plug-in uses; the layout is checked
// below, so the two can be passed for each other.
struct ModuleImageInfo {
  void* baseAddress = nullptr;
  DWORD imageSize = 0;
  void* entryPoint = nullptr;
};
static_assert(sizeof(ModuleImageInfo) == sizeof(MODULEINFO));
static_assert(offsetof(ModuleImageInfo, baseAddress) == offsetof(MODULEINFO, lpBaseOfDll));
static_assert(offsetof(ModuleImageInfo, imageSize) == offsetof(MODULEINFO, SizeOfImage));
static_assert(offsetof(ModuleImageInfo, entryPoint) == offsetof(MODULEINFO, EntryPoint));

using EnumProcessesFn = decltype(&::EnumProcesses);
using EnumProcessModulesFn = decltype(&::EnumProcessModules);
using EnumProcessModulesExFn = decltype(&::EnumProcessModulesEx);
using GetModuleFileNameExWFn = decltype(&::GetModuleFileNameExW);
using GetModuleBaseNameWFn = decltype(&::GetModuleBaseNameW);
using GetModuleInformationFn = decltype(&::GetModuleInformation);

class CPerfMonitorModule : public CDLLModule {
 public:
  // With a null path the library is taken from the system folder only: it is
  // a system library, and a file of the same name planted beside the host
  // must never be loaded in its place. An explicit path loads that file.
  bool Load(const wchar_t* path) noexcept override;
  std::wstring GetDefaultPath() const override;

  EnumProcessesFn EnumProcesses = nullptr;
  EnumProcessModulesFn EnumProcessModules = nullptr;
  // The 64-bit plug-in lists a 32-bit process's modules with it
  // (LIST_MODULES_ALL): EnumProcessModules would give only the 64-bit system
  // modules that WoW64 loads into it.
  EnumProcessModulesExFn EnumProcessModulesEx = nullptr;
  GetModuleFileNameExWFn GetModuleFileNameExW = nullptr;
  GetModuleBaseNameWFn GetModuleBaseNameW = nullptr;
  GetModuleInformationFn GetModuleInformation = nullptr;

 protected:
  void ResolveEntryPoints() noexcept override;
};
