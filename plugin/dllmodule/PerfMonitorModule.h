// Wrapper of Windows' process-status library, with the module listing of the
// one process being scanned. The listing operations themselves live with the
// rest of the process enumeration (scan/ModuleEnumeration.cpp).
#pragma once

#include "dllmodule/DLLModule.h"

#include <cstdint>
#include <string>
#include <vector>

// Same layout as Windows' MODULEINFO (12 bytes on 32-bit Windows).
struct ModuleImageInfo {
  void* baseAddress = nullptr;
  DWORD imageSize = 0;
  void* entryPoint = nullptr;
};

using EnumProcessesFn = BOOL(WINAPI*)(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);
using EnumProcessModulesFn = BOOL(WINAPI*)(HANDLE process, HMODULE* modules, DWORD bytes, DWORD* bytesNeeded);
using GetModuleFileNameExWFn = DWORD(WINAPI*)(HANDLE process, HMODULE module, LPWSTR name, DWORD size);
using GetModuleBaseNameWFn = DWORD(WINAPI*)(HANDLE process, HMODULE module, LPWSTR name, DWORD size);
using GetModuleInformationFn = BOOL(WINAPI*)(HANDLE process, HMODULE module, ModuleImageInfo* info, DWORD size);

class CPerfMonitorModule : public CDLLModule {
 public:
  ~CPerfMonitorModule() override;

  // With a null path the library is taken from the system folder only: it is
  // a system library, and a file of the same name planted beside the host
  // must never be loaded in its place. An explicit path loads that file.
  bool Load(const wchar_t* path) noexcept override;
  std::wstring GetDefaultPath() const override;

  // Opens process `processId` (0: the host's own process) and lists its
  // modules. Leaves the cursor before the first module.
  bool OpenProcessModules(DWORD processId) noexcept;
  // Path of the module at the cursor; empty when the cursor is out of range
  // or the name cannot be read.
  std::wstring GetModulePath() const;
  // Base and size of the module at the cursor; zeros when the query fails.
  ModuleImageInfo QueryModuleInfo() const noexcept;
  // Drops the listing: the module array and the process handle.
  void ReleaseListing() noexcept;

  HANDLE ProcessHandle() const noexcept { return processHandle.get(); }

  EnumProcessesFn EnumProcesses = nullptr;
  EnumProcessModulesFn EnumProcessModules = nullptr;
  GetModuleFileNameExWFn GetModuleFileNameExW = nullptr;
  GetModuleBaseNameWFn GetModuleBaseNameW = nullptr;
  GetModuleInformationFn GetModuleInformation = nullptr;

  // Listing state of the process being scanned.
  std::vector<HMODULE> moduleHandles;
  UniqueHandle processHandle;
  std::int32_t moduleCount = 0;
  std::int32_t moduleCursor = -1;
};
