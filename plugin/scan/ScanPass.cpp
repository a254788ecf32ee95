#include "scan/ScanPass.h"

#include "module/ModuleState.h"
#include "remedy/Remediation.h"
#include "scan/Detections.h"
#include "scan/ScanEngine.h"

#include <memory>
#include <new>
#include <utility>
#include <vector>

// Why remediation waits until the process's last module has been scanned:
// remediation terminates the process, and the images of a terminated process
// can no longer be read. Remediating at once would leave every later module
// of that process unread; one infected module would then hide all the others
// loaded beside it, in every process that loads them together.

namespace {

enum class ImageScan {
  Scanned,      // the engine saw the image
  Unreadable,   // the image cannot be read (and never will be in this pass)
  ProcessGone,  // the process has ended: nothing more can be read from it
  NoMemory,     // no copy buffer: the rest of the process is given up
};

// A module of the current process that produced a detection, waiting for
// remediation. `modulePath` is the path as this process lists it, which may
// differ from the record's in the case of ASCII letters.
struct PendingRemedy {
  DetectionRecord* record;
  std::wstring modulePath;
};

bool StopRequested(const ScanContext& context) noexcept { return context.stopRequested.load() != 0; }

bool ProcessHasEnded(HANDLE process) noexcept {
  DWORD exitCode = 0;
  return ::GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE;
}

ImageScan ScanImageInPlace(ScanContext& context, const ModuleImageInfo& info) noexcept {
  if (::IsBadReadPtr(info.baseAddress, info.imageSize)) return ImageScan::Unreadable;
  dataScanModule.DataScanMemoryW(context.scanner, info.baseAddress, info.imageSize, &ScanCallback, &context);
  return ImageScan::Scanned;
}

ImageScan ScanImageCopy(ScanContext& context, const ModuleImageInfo& info) noexcept {
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[info.imageSize ? info.imageSize : 1]());
  if (!copy) return ImageScan::NoMemory;
  const HANDLE process = perfMonitorModule.ProcessHandle();
  SIZE_T bytesRead = 0;
  if (!::ReadProcessMemory(process, info.baseAddress, copy.get(), info.imageSize, &bytesRead)) {
    return ProcessHasEnded(process) ? ImageScan::ProcessGone : ImageScan::Unreadable;
  }
  dataScanModule.DataScanMemoryW(context.scanner, copy.get(), static_cast<std::uint32_t>(bytesRead), &ScanCallback,
                                 &context);
  return ImageScan::Scanned;
}

// Room for one more record before the engine runs, so that the callback's
// append does not have to grow the list; a report is then lost only when the
// record itself cannot be made.
void MakeRoomForDetection(ScanContext& context) noexcept {
  auto& detections = context.detections;
  if (detections.size() < detections.capacity()) return;
  try {
    detections.reserve(detections.capacity() < 8 ? 8 : detections.capacity() * 2);
  } catch (...) {
  }
}

void Remediate(ScanContext& context, RemediationStep remediate, DetectionRecord* record) noexcept {
  if (record != nullptr) remediate(record, context);
}

// Remediation reads the module's path from `currentModulePath`; the paths
// are swapped in rather than copied, so that this step needs no memory.
void RemediatePending(ScanContext& context, RemediationStep remediate, std::vector<PendingRemedy>& pending) noexcept {
  for (auto& hit : pending) {
    context.currentModulePath.swap(hit.modulePath);
    Remediate(context, remediate, hit.record);
  }
  pending.clear();
}

// What the scan of the module at `path` leaves behind: a pending remedy when
// it was hit, the path in `cleanModules` when nothing was reported. A module
// whose report was lost (no memory for its record) is neither: a later
// process that loads it scans it again.
void SettleModule(ScanContext& context, RemediationStep remediate, std::vector<PendingRemedy>& pending,
                  const std::wstring& path, std::int32_t hit) noexcept {
  if (hit & kModuleRecorded) {
    DetectionRecord* record = FindDetection(context, path);
    try {
      pending.push_back({record, path});
    } catch (...) {
      // No room to wait: remediate now, while `currentModulePath` still names it.
      Remediate(context, remediate, record);
    }
  } else if (hit == 0) {
    RememberClean(context, path);
  }
}

// False when the rest of the process must be left: no memory for a copy, or
// the process has ended. A module of an ended process is not remembered as
// clean: it was never read, and other processes may still load it.
bool ScanModuleAtCursor(ScanContext& context, RemediationStep remediate, std::vector<PendingRemedy>& pending,
                        std::uint32_t processId) {
  const std::wstring path = perfMonitorModule.GetModulePath();
  if (path.empty() || IsKnownClean(context, path)) return true;
  context.currentModulePath = path;
  MakeRoomForDetection(context);

  const ModuleImageInfo info = perfMonitorModule.QueryModuleInfo();
  const ImageScan scan = processId == 0 ? ScanImageInPlace(context, info) : ScanImageCopy(context, info);
  const std::int32_t hit = std::exchange(context.moduleHit, 0);
  if (scan == ImageScan::NoMemory || scan == ImageScan::ProcessGone) return false;
  // An unreadable image counts as clean: it is not tried again in this pass.
  SettleModule(context, remediate, pending, path, hit);
  return true;
}

void ScanProcess(ScanContext& context, RemediationStep remediate, std::uint32_t processId) noexcept {
  if (!perfMonitorModule.OpenProcessModules(processId)) return;
  context.currentProcessId = processId;
  std::vector<PendingRemedy> pending;
  auto& cursor = perfMonitorModule.moduleCursor;
  for (++cursor; cursor < perfMonitorModule.moduleCount; ++cursor) {
    if (StopRequested(context)) break;
    try {
      if (!ScanModuleAtCursor(context, remediate, pending, processId)) break;
    } catch (...) {
      // No memory for the module's path: it is skipped, not remembered, and
      // the pass goes on with the next module.
      context.moduleHit = 0;
    }
  }
  RemediatePending(context, remediate, pending);
}

}  // namespace

std::int32_t ScanProcesses(ScanContext& context) noexcept { return ScanProcesses(context, &RemediateDetection); }

std::int32_t ScanProcesses(ScanContext& context, RemediationStep remediate) noexcept {
  ClearScanLists(context);
  context.stopRequested.store(0);
  SetPrivilege(L"SeDebugPrivilege", true);
  for (std::uint32_t i = 0; i < context.processCount; ++i) {
    if (StopRequested(context)) break;
    if (context.sink) context.sink->OnProgress(static_cast<std::int32_t>(i));
    ScanProcess(context, remediate, context.processIds[i]);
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
