#include "scan/HiddenCodeScan.h"

#include "scan/Detections.h"
#include "scan/MemoryRegions.h"

#include <limits>
#include <optional>
#include <vector>

namespace {

// The scan of one extent, handed to the engine as the callback's context.
// Only the first name is kept: one extent is one finding.
struct ExtentScan {
  std::wstring virusName;
  bool reported = false;
  bool lost = false;  // no memory for the name: the extent is not clean, but has no finding
};

std::int32_t __stdcall ExtentScanCallback(std::int32_t kind, const wchar_t* name, void* contextPointer) {
  if (kind != ZqReportDetection || name == nullptr || contextPointer == nullptr) return 0;
  auto& scan = *static_cast<ExtentScan*>(contextPointer);
  if (scan.reported) return 1;
  try {
    scan.virusName = name;
  } catch (...) {
    scan.lost = true;
    return 0;
  }
  scan.reported = true;
  return 1;
}

bool StopRequested(const ScanContext& context) noexcept { return context.stopRequested.load(); }

void CountWalk(RegionCoverage& coverage, std::uint32_t processId, const MemoryMap& map) noexcept {
  for (std::size_t kind = 0; kind < RegionCoverage::kKinds; ++kind) {
    coverage.regions[kind] += map.counts.regions[kind];
    coverage.bytes[kind] += map.counts.bytes[kind];
  }
  if (map.end == WalkEnd::QueryFailed)
    ++coverage.processesNotWalked[static_cast<std::size_t>(RegionWalkSkip::QueryFailed)];
  if (map.end == WalkEnd::TooManyRegions) {
    ++coverage.processesNotWalked[static_cast<std::size_t>(RegionWalkSkip::TooManyRegions)];
  }
  if (map.end == WalkEnd::Completed) ++coverage.processesWalked;
  if (!map.counts.capHit) return;
  ++coverage.processesOverCap;
  coverage.extentsOverCap += map.counts.extentsOverCap;
  coverage.bytesOverCap += map.counts.bytesOverCap;
  if (coverage.overCapProcessIds.size() >= ScanCoverage::kListedUnreadModules) return;
  try {
    coverage.overCapProcessIds.push_back(processId);
  } catch (...) {
  }
}

// The hidden module's file record: the pass keeps one record per file,
// whichever way its code was found.
DetectionRecord* FileRecord(const HiddenCodeScan& scan, const MemoryExtent& extent, const std::wstring& virusName) {
  DetectionList& detections = scan.context.detections;
  if (DetectionRecord* record = FindDetection(detections, extent.mappedPath)) return record;
  auto record = std::make_unique<DetectionRecord>();
  record->virusName = virusName;
  record->filePath = extent.mappedPath;
  record->processId = scan.processId;
  detections.push_back(std::move(record));
  return detections.back().get();
}

void AddFinding(const HiddenCodeScan& scan, const MemoryExtent& extent, ExtentScan& hit) {
  MemoryFinding finding;
  finding.processId = scan.processId;
  finding.base = extent.base;
  finding.size = extent.size;
  finding.protection = extent.protection;
  finding.kind =
      extent.kind == RegionKind::HiddenImage ? MemoryFindingKind::HiddenModule : MemoryFindingKind::InjectedCode;
  finding.mappedPath = extent.mappedPath;
  finding.virusName = std::move(hit.virusName);
  scan.context.memoryFindings.reserve(scan.context.memoryFindings.size() + 1);
  if (!finding.mappedPath.empty()) finding.record = FileRecord(scan, extent, finding.virusName);
  scan.context.memoryFindings.push_back(std::move(finding));
}

// Reads and scans one extent in one engine call, like a module's image. The
// pieces of a partly unreadable extent are scanned in that buffer with zeros
// between them: only a signature that holds those zeros could match across
// a gap, and the pages missing are memory the process gave up after the walk.
HiddenCodeEnd ScanExtent(const HiddenCodeScan& scan, const MemoryExtent& extent) {
  RegionCoverage& coverage = scan.context.coverage.memoryRegions;
  ExtentRead read;
  const ExtentReadResult result = ReadExtent(scan.listing.Process(), extent, read);
  if (result == ExtentReadResult::ProcessGone) return HiddenCodeEnd::ProcessEnded;
  if (result != ExtentReadResult::Read || read.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    ++coverage.extentsUnread;
    return HiddenCodeEnd::Completed;
  }
  ExtentScan hit;
  const std::int32_t scanned =
      scan.scanMemory(scan.context.scanner, read.bytes.data(), static_cast<std::uint32_t>(read.bytes.size()),
                      &ExtentScanCallback, &hit);
  if (scanned < 0 && !hit.reported) {
    ++coverage.extentsUnread;
    return HiddenCodeEnd::Completed;
  }
  ++coverage.extentsScanned;
  coverage.bytesScanned += read.bytes.size();
  if (hit.reported) AddFinding(scan, extent, hit);
  return HiddenCodeEnd::Completed;
}

std::vector<std::uint64_t> ListedBases(const ModuleListing& listing) {
  std::vector<std::uint64_t> bases;
  bases.reserve(listing.Modules().size());
  for (const HMODULE module : listing.Modules()) bases.push_back(reinterpret_cast<std::uintptr_t>(module));
  return bases;
}

}  // namespace

HiddenCodeEnd ScanHiddenCode(const HiddenCodeScan& scan) noexcept {
  RegionCoverage& coverage = scan.context.coverage.memoryRegions;
  if (StopRequested(scan.context)) return HiddenCodeEnd::Stopped;
  std::optional<MemoryMap> map;
  try {
    map = WalkMemoryRegions(scan.listing.Process(), ListedBases(scan.listing), scan.devices, kDefaultRegionCapBytes,
                            scan.knownImages);
  } catch (...) {
    ++coverage.processesNotWalked[static_cast<std::size_t>(RegionWalkSkip::NoMemory)];
    return HiddenCodeEnd::Completed;
  }
  CountWalk(coverage, scan.processId, *map);
  if (map->end == WalkEnd::ProcessEnded) return HiddenCodeEnd::ProcessEnded;
  for (const MemoryExtent& extent : map->extents) {
    if (extent.kind != RegionKind::HiddenImage && extent.kind != RegionKind::ExecutableMemory) continue;
    if (StopRequested(scan.context)) return HiddenCodeEnd::Stopped;
    try {
      if (ScanExtent(scan, extent) == HiddenCodeEnd::ProcessEnded) return HiddenCodeEnd::ProcessEnded;
    } catch (...) {
      // No memory for the finding or its record: the extent counts as unread.
      ++coverage.extentsUnread;
    }
  }
  return HiddenCodeEnd::Completed;
}

std::wstring ProcessImagePath(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
  path.resize(size);
  return path;
}
