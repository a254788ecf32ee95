#include "scan/ScanPass.h"

#include "scan/CompanionSession.h"
#include "scan/Detections.h"
#include "scan/HiddenCodeScan.h"
#include "scan/ModuleListing.h"
#include "scan/ModuleSources.h"
#include "scan/RegionSources.h"
#include "scan/ScanCallback.h"
#include "win/UniqueHandle.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

// Why remediation waits until the process's last module has been scanned:
// remediation terminates the process, and the images of a terminated process
// can no longer be read. Remediating at once would leave every later module
// of that process unread; one infected module would then hide all the others
// loaded beside it, in every process that loads them together.

namespace {

// What became of one module's image. Only Scanned means that the engine saw
// the whole image; every other outcome leaves the module unscanned and off
// the clean list, so that the next process loading the same file has it
// scanned.
enum class ImageScan {
  Scanned,       // the engine saw the whole image
  Unread,        // this copy of the image could not be read (see the reason)
  ProcessGone,   // the process has ended: nothing more can be read from it
  SourceBroken,  // the source can read nothing more; says nothing of the module
};

struct ImageResult {
  ImageScan outcome;
  ModuleSkip reason = ModuleSkip::ReadFailed;  // for Unread
};

// A module of the current process that produced a detection, waiting for
// remediation. `modulePath` is the path of the file the module was mapped from.
struct PendingRemedy {
  DetectionRecord* record;
  std::wstring modulePath;
};

// One process's walk through its modules. `listing` holds the pass's handle
// of the process, also when its modules come through the companion.
struct ProcessScan {
  const ScanSettings& settings;
  ScanContext& context;
  const ScanServices& services;
  ModuleListing& listing;
  std::uint32_t processId;
  std::vector<PendingRemedy> pending;
  // Each listed module's mapping as the kernel gave it, with the free gap
  // after it: the memory walk steps over both without asking the process
  // again.
  std::vector<KnownImageExtent> knownImages;
};

bool StopRequested(const ScanContext& context) noexcept { return context.stopRequested.load(); }

ImageResult Unread(ModuleSkip reason) noexcept { return {ImageScan::Unread, reason}; }

// A scan whose engine failed without a report saw nothing for certain.
ImageResult EngineResult(std::int32_t result, const ModuleScan& scan) noexcept {
  if (result < 0 && scan.hit == 0) return Unread(ModuleSkip::EngineFailed);
  return {ImageScan::Scanned};
}

ImageResult FromRead(const ImageReadResult& read) noexcept {
  switch (read.outcome) {
    case ImageRead::ProcessGone:
      return {ImageScan::ProcessGone, read.reason};
    case ImageRead::SourceBroken:
      return {ImageScan::SourceBroken};
    default:
      return Unread(read.reason);
  }
}

// Reads a copy of the image the kernel mapped (the host's own modules too: a
// copy cannot be unloaded by another thread while the engine reads it) and
// scans the copy. A module that is empty, too large, or without room for its
// copy skips only itself.
ImageResult ScanImageCopy(ProcessScan& process, ModuleSource& source, ModuleScan& scan, const KernelIdentity& image) {
  if (image.extent == 0) return Unread(ModuleSkip::EmptyImage);
  if (image.extent > source.MaxImageBytes()) return Unread(ModuleSkip::TooLarge);
  const auto size = static_cast<std::size_t>(image.extent);
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[size]);
  if (!copy) return Unread(ModuleSkip::NoMemory);
  const ImageReadResult read = source.Read(image, {copy.get(), size});
  if (read.outcome != ImageRead::Complete) return FromRead(read);
  return EngineResult(process.services.scanMemory(process.settings.scanner, copy.get(),
                                                  static_cast<std::uint32_t>(size), &ScanCallback, &scan),
                      scan);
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

bool IsPending(const ProcessScan& process, const DetectionRecord* record) noexcept {
  for (const auto& hit : process.pending) {
    if (hit.record == record) return true;
  }
  return false;
}

// A hidden module whose file is known waits with the infected modules for
// the confirmed file steps, once per file; code without a file has only its
// process to act on, spared when it runs a protected image (or one that
// cannot be named).
void RemediateFindings(ProcessScan& process, std::size_t firstFinding) noexcept {
  auto& findings = process.context.memoryFindings;
  std::wstring image;
  bool imageAsked = false;
  for (std::size_t i = firstFinding; i < findings.size(); ++i) {
    MemoryFinding& finding = findings[i];
    if (finding.record != nullptr) {
      if (IsPending(process, finding.record)) continue;
      try {
        process.pending.push_back({finding.record, finding.mappedPath});
      } catch (...) {
        Remediate(process, finding.record, finding.mappedPath);
      }
      continue;
    }
    if (!imageAsked) {
      imageAsked = true;
      try {
        image = ProcessImagePath(process.listing.Process());
      } catch (...) {
      }
    }
    process.services.remediation.RemediateMemory({finding, image, process.listing.Process()});
  }
  RemediatePending(process);
  // A hidden module's outcome is its file's, once the file steps have run.
  for (std::size_t i = firstFinding; i < findings.size(); ++i) {
    if (findings[i].record != nullptr) findings[i].outcome = findings[i].record->outcome;
  }
}

// What the scan of one module leaves behind: a pending remedy when it was
// hit, the path in `cleanModules` when the engine saw the whole image and
// reported nothing. A module whose report was lost (no memory for its
// record) is neither: a later process that loads it scans it again.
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

// How the walk through one process's modules ended.
enum class ProcessEnd { Completed, Stopped, Ended, SourceBroken };

// Records the module when its loader entry names another file, or another
// size, than the kernel mapped at its base. A loader entry that cannot be
// read says nothing either way. Asked only of modules that are read: the
// process-status library walks the process's whole loader list for each
// module it is asked about, and most modules of a pass are already known
// clean (what is scanned never depends on the loader entry anyway).
void NoteLoaderDisagreement(const ProcessScan& process, ModuleSource& source, const KernelIdentity& image) {
  const LoaderEntry loader = source.Loader();
  const bool otherFile = !loader.path.empty() && !SameFilePath(loader.path, image.path);
  const bool otherSize = loader.size && RoundUpToPage(*loader.size) != image.extent;
  if (!otherFile && !otherSize) return;
  process.context.coverage.NoteLoaderEntryRewritten(
      {process.processId, loader.path, image.path, loader.size.value_or(0), image.extent});
}

void NoteKnownImage(ProcessScan& process, const KernelIdentity& image) noexcept {
  // A companion's module has no base in this process.
  if (image.base == nullptr) return;
  try {
    process.knownImages.push_back({reinterpret_cast<std::uintptr_t>(image.base), image.extent, image.freeAfter});
  } catch (...) {
    // The walk then reads the image's header instead.
  }
}

// Scans the module at the cursor. Continue (Completed) or leave the process.
ProcessEnd ScanModuleAtCursor(ProcessScan& process, ModuleSource& source) {
  ScanCoverage& coverage = process.context.coverage;
  // What is scanned, remembered and remediated is the kernel's mapping and
  // file, never what the process's own loader list says.
  const std::optional<KernelIdentity> image = source.Identity();
  if (!image) {
    if (source.ProcessEnded()) return ProcessEnd::Ended;
    coverage.NoteModuleUnread(source.Loader().path, process.processId, ModuleSkip::NotAnImage);
    return ProcessEnd::Completed;
  }
  NoteKnownImage(process, *image);
  const std::wstring& path = image->path;
  if (IsKnownClean(process.context, path)) return ProcessEnd::Completed;
  NoteLoaderDisagreement(process, source, *image);
  MakeRoomForDetection(process.context);

  ModuleScan scan{process.context.detections, process.processId, path};
  const ImageResult result = ScanImageCopy(process, source, scan, *image);
  switch (result.outcome) {
    case ImageScan::Scanned:
      ++coverage.modulesScanned;
      SettleModule(process, scan);
      return ProcessEnd::Completed;
    case ImageScan::SourceBroken:
      return ProcessEnd::SourceBroken;
    case ImageScan::ProcessGone:
      coverage.NoteModuleUnread(path, process.processId, result.reason);
      return ProcessEnd::Ended;
    case ImageScan::Unread:
      coverage.NoteModuleUnread(path, process.processId, result.reason);
      return ProcessEnd::Completed;
  }
  return ProcessEnd::Completed;
}

// The one walk through a process's modules, whichever source gives them. The
// caller remediates the infected ones once nothing more is read from the
// process.
ProcessEnd WalkModules(ProcessScan& process, ModuleSource& source) noexcept {
  ProcessEnd end = ProcessEnd::Completed;
  while (end == ProcessEnd::Completed && source.Next()) {
    if (StopRequested(process.context)) {
      end = ProcessEnd::Stopped;
      break;
    }
    try {
      end = ScanModuleAtCursor(process, source);
    } catch (...) {
      // No memory for the module's path: it is skipped, not remembered, and
      // the pass goes on with the next module.
    }
  }
  return end;
}

ProcessEnd FromHiddenCode(HiddenCodeEnd end) noexcept {
  switch (end) {
    case HiddenCodeEnd::Stopped:
      return ProcessEnd::Stopped;
    case HiddenCodeEnd::ProcessEnded:
      return ProcessEnd::Ended;
    default:
      return ProcessEnd::Completed;
  }
}

// One process, whichever side reads it: its modules, then the code its
// memory holds beyond them, then remediation of all that was found in it.
ProcessEnd WalkModulesAndMemory(ProcessScan& process, ModuleSource& modules, RegionSource& regions) noexcept {
  ProcessEnd end = WalkModules(process, modules);
  const std::size_t firstFinding = process.context.memoryFindings.size();
  if (end == ProcessEnd::Completed && process.services.walkMemory) {
    end = FromHiddenCode(
        ScanHiddenCode({process.settings, process.context, process.services.scanMemory, process.processId, regions}));
  }
  RemediateFindings(process, firstFinding);
  return end;
}

void CountProcess(ScanCoverage& coverage, ProcessEnd end) noexcept {
  switch (end) {
    case ProcessEnd::Completed:
      ++coverage.processesScanned;
      break;
    case ProcessEnd::Stopped:
      ++coverage.processesNotReached;
      break;
    case ProcessEnd::Ended:
    case ProcessEnd::SourceBroken:
      coverage.NoteProcessSkipped(ProcessSkip::EndedDuringScan);
      break;
  }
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

CompanionSkip SkipFor(ProcessEnd end) noexcept {
  switch (end) {
    case ProcessEnd::Stopped:
      return CompanionSkip::Stopped;
    case ProcessEnd::Ended:
      return CompanionSkip::ProcessGone;
    default:
      return CompanionSkip::CompanionBroken;
  }
}

// A 64-bit process, which this 32-bit plug-in cannot list: its modules come
// through the companion and go through the same walk as any other. The
// listing's handle of the process stays open, so that termination checks the
// same process as always.
void ScanThroughCompanion(ProcessScan& process, CompanionSession& companion) noexcept {
  const ScanSettings& settings = process.settings;
  ScanContext& context = process.context;
  // Without them a 64-bit "<system>\\x.dll" would be scanned, remembered and
  // remediated under the name of its 32-bit namesake: better not read at all.
  if (settings.systemFolder.empty() || settings.windowsFolder.empty()) {
    return companion.NotScanned(process.processId, CompanionSkip::NoSystemFolder);
  }
  CompanionSkip reason = CompanionSkip::CompanionMissing;
  CompanionClient* client = companion.Client(reason);
  if (client == nullptr) return companion.NotScanned(process.processId, reason);
  std::vector<zqcompanion::RemoteModule> modules;
  const CompanionReply listed = client->ListModules(process.processId, modules);
  if (listed != CompanionReply::Ok) return companion.NotScanned(process.processId, SkipFor(listed));
  context.coverage.NoteProcessRead(process.processId, ProcessView::Companion);

  const SystemFolders folders{settings.systemFolder, settings.windowsFolder};
  CompanionModules source(*client, process.processId, process.listing.Process(), std::move(modules), folders);
  // The companion walks the process's memory too, unless it is of a version
  // that cannot: the process then counts as not walked.
  CompanionRegions regions(*client, process.processId, folders);
  const ProcessEnd end = WalkModulesAndMemory(process, source, regions);
  if (end == ProcessEnd::Completed) return companion.Scanned(process.processId);
  companion.NotScanned(process.processId, SkipFor(end));
}

void ScanProcess(const ScanSettings& settings, ScanContext& context, const ScanServices& services,
                 ModuleListing& listing, CompanionSession& companion, const DeviceMap& devices,
                 std::uint32_t processId) noexcept {
  ProcessScan process{settings, context, services, listing, processId, {}, {}};
  if (!listing.Open(processId)) {
    // A 64-bit process under WoW64: the listing keeps its handle open.
    if (listing.Failure() == ProcessSkip::OtherBitness && companion.Covers(listing.Process())) {
      return ScanThroughCompanion(process, companion);
    }
    context.coverage.NoteProcessSkipped(listing.Failure());
    return;
  }
  // Without them a 32-bit "<system>\x.dll" would be scanned, remembered and
  // remediated under the name of its 64-bit namesake: better not read at all.
  if (listing.View() == ProcessView::Wow64 && (settings.systemFolder.empty() || settings.windowsFolder.empty())) {
    context.coverage.NoteProcessSkipped(ProcessSkip::NoSystemFolder);
    return;
  }
  context.coverage.NoteProcessRead(processId, listing.View());
  ListedModules source(listing, devices, {settings.systemFolder, settings.windowsFolder});
  OwnRegions regions(listing, devices, process.knownImages);
  CountProcess(context.coverage, WalkModulesAndMemory(process, source, regions));
}

}  // namespace

bool ScanProcesses(const ScanSettings& settings, ScanContext& context, const ScanServices& services) noexcept {
  ClearScanLists(context);
  ScanCoverage& coverage = context.coverage;
  coverage.Reset();
  coverage.processesListed = context.processCount;
  // Nothing listed, or nothing to list modules with, is never a clean
  // machine: the pass fails.
  if (context.processCount == 0 || services.processStatus.EnumProcessModules == nullptr) return false;
  SetPrivilege(L"SeDebugPrivilege", true);
  ModuleListing listing(services.processStatus);
  // The drives as they are when the pass starts: the kernel names each
  // module's file by its device.
  DeviceMap devices;
  try {
    devices = DeviceMap::Current();
  } catch (...) {
  }
  {
    // Lives for the pass: the companion (if one was started) is stopped when
    // the pass ends, also when it ends through a stop request.
    CompanionSession companion(context.companion, coverage, settings.companionPath);
    for (std::uint32_t i = 0; i < context.processCount; ++i) {
      if (StopRequested(context)) {
        coverage.processesNotReached += context.processCount - i;
        break;
      }
      if (services.sink) services.sink->OnProgress(static_cast<std::int32_t>(i));
      ScanProcess(settings, context, services, listing, companion, devices, context.processIds[i]);
    }
  }
  coverage.stopped = StopRequested(context);
  coverage.distinctFilesScanned = static_cast<std::uint32_t>(context.cleanModules.size() + context.detections.size());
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
