#include "scan/ScanPass.h"

#include "module/ModuleState.h"
#include "remedy/Remediation.h"
#include "scan/Detections.h"
#include "scan/ScanEngine.h"

#include <memory>
#include <new>

namespace {

bool StopRequested(const ScanContext& context) noexcept { return context.stopRequested.load() != 0; }

void ScanImageInPlace(ScanContext& context, const ModuleImageInfo& info) noexcept {
  if (::IsBadReadPtr(info.baseAddress, info.imageSize)) return;
  dataScanModule.DataScanMemoryW(context.scanner, info.baseAddress, info.imageSize, &ScanCallback, &context);
}

// False when no copy buffer could be had: the caller gives up on the process.
bool ScanImageCopy(ScanContext& context, const ModuleImageInfo& info) noexcept {
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[info.imageSize ? info.imageSize : 1]());
  if (!copy) return false;
  SIZE_T bytesRead = 0;
  if (::ReadProcessMemory(perfMonitorModule.ProcessHandle(), info.baseAddress, copy.get(), info.imageSize,
                          &bytesRead)) {
    dataScanModule.DataScanMemoryW(context.scanner, copy.get(), static_cast<std::uint32_t>(bytesRead),
                                   &ScanCallback, &context);
  }
  return true;
}

// Scans the modules of one opened process. False when the rest of the
// process must be skipped.
bool ScanModuleAtCursor(ScanContext& context, std::uint32_t processId) {
  const std::wstring path = perfMonitorModule.GetModulePath();
  if (path.empty() || IsKnownClean(context, path)) return true;
  context.currentModulePath = path;

  const ModuleImageInfo info = perfMonitorModule.QueryModuleInfo();
  if (processId == 0) {
    ScanImageInPlace(context, info);
  } else if (!ScanImageCopy(context, info)) {
    return false;
  }

  if (context.moduleHit) {
    RemediateDetection(FindDetection(context, context.currentModulePath), context);
    context.moduleHit = 0;
  } else {
    // An unreadable image lands here too: it is not tried again in this pass.
    RememberClean(context, path);
  }
  return true;
}

void ScanProcess(ScanContext& context, std::uint32_t processId) {
  if (!perfMonitorModule.OpenProcessModules(processId)) return;
  context.currentProcessId = processId;
  for (++perfMonitorModule.moduleCursor; perfMonitorModule.moduleCursor < perfMonitorModule.moduleCount;
       ++perfMonitorModule.moduleCursor) {
    if (StopRequested(context)) return;
    if (!ScanModuleAtCursor(context, processId)) return;
  }
}

}  // namespace

std::int32_t ScanProcesses(ScanContext& context) noexcept {
  ClearScanLists(context);
  context.stopRequested.store(0);
  SetPrivilege(L"SeDebugPrivilege", true);
  try {
    for (std::uint32_t i = 0; i < context.processCount; ++i) {
      if (StopRequested(context)) break;
      if (context.sink) context.sink->OnProgress(static_cast<std::int32_t>(i));
      ScanProcess(context, context.processIds[i]);
    }
  } catch (...) {
    // Only the path copies can throw (no memory): the pass ends early with
    // what it has found, as after a stop.
  }
  context.moduleHit = 0;
  SetPrivilege(L"SeDebugPrivilege", false);
  return 1;
}

void SetPrivilege(const wchar_t* privilegeName, bool enable) noexcept {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &rawToken)) return;
  UniqueHandle token(rawToken);
  TOKEN_PRIVILEGES privileges{};
  if (!::LookupPrivilegeValueW(nullptr, privilegeName, &privileges.Privileges[0].Luid)) return;
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  ::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
}
