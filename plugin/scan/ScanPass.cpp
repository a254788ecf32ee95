#include "scan/ScanPass.h"

#include "companion/Wow64.h"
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

CompanionSkip SkipFor(CompanionReply reply) noexcept {
  switch (reply) {
    case CompanionReply::ProcessGone:
      return CompanionSkip::ProcessGone;
    case CompanionReply::NoMemory:
      return CompanionSkip::NoMemory;
    case CompanionReply::Broken:
      return CompanionSkip::CompanionBroken;
    default:
      return CompanionSkip::NotOpened;
  }
}

// One module of a 64-bit process, read through the companion. Its path is
// the one under which this 32-bit process reaches the 64-bit file (a system
// folder path goes through Sysnative), so that the clean list, the detection
// record, quarantine and deletion all name the file the process loaded and
// never its 32-bit namesake. The reply tells the caller whether to go on.
CompanionReply ScanRemoteModule(ScanContext& context, RemediationStep remediate, std::vector<PendingRemedy>& pending,
                                CCompanionClient& client, std::uint32_t processId,
                                const zqcompanion::RemoteModule& module) {
  const std::wstring path = PathFrom32BitView(module.path, context.systemFolder, context.windowsFolder);
  if (IsKnownClean(context, path)) return CompanionReply::Ok;
  context.currentModulePath = path;
  MakeRoomForDetection(context);
  std::vector<std::uint8_t> image;
  const CompanionReply read = client.ReadImage(processId, module, image);
  if (read == CompanionReply::Ok) {
    dataScanModule.DataScanMemoryW(context.scanner, image.data(), static_cast<std::uint32_t>(image.size()),
                                   &ScanCallback, &context);
  }
  const std::int32_t hit = std::exchange(context.moduleHit, 0);
  if (read == CompanionReply::Ok || read == CompanionReply::Unreadable) {
    // As for the plug-in's own reads, an unreadable image counts as clean.
    SettleModule(context, remediate, pending, path, hit);
    return CompanionReply::Ok;
  }
  return read;
}

// A 64-bit process, which this 32-bit plug-in cannot list: its modules come
// through the companion and go through the same scan, lists and remediation
// as any other. The process handle of the pass (perfMonitorModule) stays
// open, so termination checks the same process as always.
void ScanThroughCompanion(ScanContext& context, RemediationStep remediate, CompanionSession& companion,
                          std::uint32_t processId) noexcept {
  CompanionSkip reason = CompanionSkip::CompanionMissing;
  CCompanionClient* client = companion.Client(reason);
  if (client == nullptr) return companion.NotScanned(processId, reason);
  std::vector<zqcompanion::RemoteModule> modules;
  const CompanionReply listed = client->ListModules(processId, modules);
  if (listed != CompanionReply::Ok) return companion.NotScanned(processId, SkipFor(listed));

  std::vector<PendingRemedy> pending;
  CompanionReply outcome = CompanionReply::Ok;
  bool stopped = false;
  for (const auto& module : modules) {
    if (StopRequested(context)) {
      stopped = true;
      break;
    }
    try {
      outcome = ScanRemoteModule(context, remediate, pending, *client, processId, module);
    } catch (...) {
      context.moduleHit = 0;  // no memory for the path: the module is skipped
    }
    if (outcome != CompanionReply::Ok) break;
  }
  RemediatePending(context, remediate, pending);
  if (stopped) return companion.NotScanned(processId, CompanionSkip::Stopped);
  if (outcome != CompanionReply::Ok) return companion.NotScanned(processId, SkipFor(outcome));
  companion.Scanned(processId);
}

void ScanProcess(ScanContext& context, RemediationStep remediate, CompanionSession& companion,
                 std::uint32_t processId) noexcept {
  if (!perfMonitorModule.OpenProcessModules(processId)) return;
  context.currentProcessId = processId;
  if (companion.Covers(perfMonitorModule.ProcessHandle())) {
    return ScanThroughCompanion(context, remediate, companion, processId);
  }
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
  {
    // Lives for the pass: the companion (if one was started) is stopped when
    // the pass ends, also when it ends through a stop request.
    CompanionSession companion(context.companion, context.companionPath);
    for (std::uint32_t i = 0; i < context.processCount; ++i) {
      if (StopRequested(context)) break;
      if (context.sink) context.sink->OnProgress(static_cast<std::int32_t>(i));
      ScanProcess(context, remediate, companion, context.processIds[i]);
    }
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
