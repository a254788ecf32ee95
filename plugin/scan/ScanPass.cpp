#include "scan/ScanPass.h"

#include "companion/Wow64.h"
#include "scan/CompanionSession.h"
#include "scan/Detections.h"
#include "scan/ModuleListing.h"
#include "scan/ScanCallback.h"
#include "win/UniqueHandle.h"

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
// remediation. `modulePath` is the path as this process lists it.
struct PendingRemedy {
  DetectionRecord* record;
  std::wstring modulePath;
};

// One process's walk through its modules.
struct ProcessScan {
  ScanContext& context;
  const ScanServices& services;
  ModuleListing& listing;
  std::uint32_t processId;
  std::vector<PendingRemedy> pending;
};

bool StopRequested(const ScanContext& context) noexcept { return context.stopRequested.load(); }

bool ProcessHasEnded(HANDLE process) noexcept {
  DWORD exitCode = 0;
  return ::GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE;
}

ImageScan ScanImageInPlace(ProcessScan& process, ModuleScan& scan, const ModuleImageInfo& info) noexcept {
  if (::IsBadReadPtr(info.baseAddress, info.imageSize)) return ImageScan::Unreadable;
  process.services.scanMemory(process.context.scanner, info.baseAddress, info.imageSize, &ScanCallback, &scan);
  return ImageScan::Scanned;
}

ImageScan ScanImageCopy(ProcessScan& process, ModuleScan& scan, const ModuleImageInfo& info) noexcept {
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[info.imageSize ? info.imageSize : 1]());
  if (!copy) return ImageScan::NoMemory;
  const HANDLE handle = process.listing.Process();
  SIZE_T bytesRead = 0;
  if (!::ReadProcessMemory(handle, info.baseAddress, copy.get(), info.imageSize, &bytesRead)) {
    return ProcessHasEnded(handle) ? ImageScan::ProcessGone : ImageScan::Unreadable;
  }
  process.services.scanMemory(process.context.scanner, copy.get(), static_cast<std::uint32_t>(bytesRead), &ScanCallback,
                              &scan);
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

void Remediate(ProcessScan& process, DetectionRecord* record, const std::wstring& path) noexcept {
  if (record == nullptr) return;
  process.services.remediation.Remediate({record, process.processId, path, process.listing.Process()});
}

void RemediatePending(ProcessScan& process) noexcept {
  for (const auto& hit : process.pending) Remediate(process, hit.record, hit.modulePath);
  process.pending.clear();
}

// What the scan of one module leaves behind: a pending remedy when it was
// hit, the path in `cleanModules` when nothing was reported. A module whose
// report was lost (no memory for its record) is neither: a later process
// that loads it scans it again.
void SettleModule(ProcessScan& process, const ModuleScan& scan) noexcept {
  if (scan.hit & kModuleRecorded) {
    try {
      process.pending.push_back({scan.record, scan.path});
    } catch (...) {
      // No room to wait: remediate now.
      Remediate(process, scan.record, scan.path);
    }
  } else if (scan.hit == 0) {
    RememberClean(process.context, scan.path);
  }
}

// False when the rest of the process must be left: no memory for a copy, or
// the process has ended. A module of an ended process is not remembered as
// clean: it was never read, and other processes may still load it.
bool ScanModuleAtCursor(ProcessScan& process) {
  const std::wstring path = process.listing.ModulePath();
  if (path.empty() || IsKnownClean(process.context, path)) return true;
  MakeRoomForDetection(process.context);

  ModuleScan scan{process.context.detections, process.processId, path};
  const ModuleImageInfo info = process.listing.ModuleInfo();
  const ImageScan result =
      process.processId == 0 ? ScanImageInPlace(process, scan, info) : ScanImageCopy(process, scan, info);
  if (result == ImageScan::NoMemory || result == ImageScan::ProcessGone) return false;
  // An unreadable image counts as clean: it is not tried again in this pass.
  SettleModule(process, scan);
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
CompanionReply ScanRemoteModule(ProcessScan& process, CCompanionClient& client,
                                const zqcompanion::RemoteModule& module) {
  ScanContext& context = process.context;
  const std::wstring path = PathFrom32BitView(module.path, context.systemFolder, context.windowsFolder);
  if (IsKnownClean(context, path)) return CompanionReply::Ok;
  MakeRoomForDetection(context);

  ModuleScan scan{context.detections, process.processId, path};
  std::vector<std::uint8_t> image;
  const CompanionReply read = client.ReadImage(process.processId, module, image);
  if (read == CompanionReply::Ok) {
    process.services.scanMemory(context.scanner, image.data(), static_cast<std::uint32_t>(image.size()), &ScanCallback,
                                &scan);
  }
  if (read != CompanionReply::Ok && read != CompanionReply::Unreadable) return read;
  // As for the plug-in's own reads, an unreadable image counts as clean.
  SettleModule(process, scan);
  return CompanionReply::Ok;
}

// A 64-bit process, which this 32-bit plug-in cannot list: its modules come
// through the companion and go through the same scan, lists and remediation
// as any other. The listing's handle of the process stays open, so that
// termination checks the same process as always.
void ScanThroughCompanion(ProcessScan& process, CompanionSession& companion) noexcept {
  // Without them a 64-bit "<system>\x.dll" would be scanned, remembered and
  // remediated under the name of its 32-bit namesake: better not read at all.
  if (process.context.systemFolder.empty() || process.context.windowsFolder.empty()) {
    return companion.NotScanned(process.processId, CompanionSkip::NoSystemFolder);
  }
  CompanionSkip reason = CompanionSkip::CompanionMissing;
  CCompanionClient* client = companion.Client(reason);
  if (client == nullptr) return companion.NotScanned(process.processId, reason);
  std::vector<zqcompanion::RemoteModule> modules;
  const CompanionReply listed = client->ListModules(process.processId, modules);
  if (listed != CompanionReply::Ok) return companion.NotScanned(process.processId, SkipFor(listed));

  CompanionReply outcome = CompanionReply::Ok;
  bool stopped = false;
  for (const auto& module : modules) {
    if (StopRequested(process.context)) {
      stopped = true;
      break;
    }
    try {
      outcome = ScanRemoteModule(process, *client, module);
    } catch (...) {
      // No memory for the module's path: it is skipped, not remembered.
    }
    if (outcome != CompanionReply::Ok) break;
  }
  RemediatePending(process);
  if (stopped) return companion.NotScanned(process.processId, CompanionSkip::Stopped);
  if (outcome != CompanionReply::Ok) return companion.NotScanned(process.processId, SkipFor(outcome));
  companion.Scanned(process.processId);
}

void ScanProcess(ScanContext& context, const ScanServices& services, ModuleListing& listing,
                 CompanionSession& companion, std::uint32_t processId) noexcept {
  if (!listing.Open(processId)) return;
  ProcessScan process{context, services, listing, processId, {}};
  if (companion.Covers(listing.Process())) return ScanThroughCompanion(process, companion);
  while (listing.Next()) {
    if (StopRequested(context)) break;
    try {
      if (!ScanModuleAtCursor(process)) break;
    } catch (...) {
      // No memory for the module's path: it is skipped, not remembered, and
      // the pass goes on with the next module.
    }
  }
  RemediatePending(process);
}

}  // namespace

bool ScanProcesses(ScanContext& context, const ScanServices& services) noexcept {
  ClearScanLists(context);
  context.stopRequested.store(false);
  SetPrivilege(L"SeDebugPrivilege", true);
  ModuleListing listing(services.processStatus);
  {
    // Lives for the pass: the companion (if one was started) is stopped when
    // the pass ends, also when it ends through a stop request.
    CompanionSession companion(context.companion, context.companionPath);
    for (std::uint32_t i = 0; i < context.processCount; ++i) {
      if (StopRequested(context)) break;
      if (services.sink) services.sink->OnProgress(static_cast<std::int32_t>(i));
      ScanProcess(context, services, listing, companion, context.processIds[i]);
    }
  }
  SetPrivilege(L"SeDebugPrivilege", false);
  return true;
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
