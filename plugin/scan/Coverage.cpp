/*
 * Keeps a scan run's coverage counters and writes them as JSON members. The Note methods raise
 * per-reason counters and append to lists, and WriteCoverageMembers writes processes, modules and
 * memory regions as nested objects. Each reason, view or kind is written by using its value as an
 * index into a name table. The static_asserts tie each table's length to the count it is indexed
 * by, so a new enum value without a name stops the build. A list can be shorter than its counter
 * when it hit its cap or an allocation failed.
 */
#include "scan/Coverage.h"

#include "record/JsonWriter.h"

namespace {

// Entries follow the order of ProcessSkip's values, since a value's index picks its name; the
// assert below checks only the length, not the order.
constexpr const char* kProcessSkipNames[] = {"couldNotOpen",    "couldNotListModules", "otherBitness",
                                             "endedDuringScan", "beyondListLimit",     "outOfMemory",
                                             "noSystemFolder"};
constexpr const char* kModuleSkipNames[] = {"noModuleInformation", "readFailed",   "shortRead",
                                            "emptyImage",          "processEnded", "noMemory",
                                            "engineFailed",        "notAnImage",   "tooLarge"};
constexpr const char* kCompanionSkipNames[] = {"companionMissing",  "companionNotX64", "companionNotStarted",
                                               "companionNoAnswer", "companionBroken", "notOpened",
                                               "processGone",       "noMemory",        "stopped",
                                               "noSystemFolder"};
constexpr const char* kProcessViewNames[] = {"own", "wow64", "companion"};
constexpr const char* kRegionWalkSkipNames[] = {"throughCompanion", "queryFailed", "tooManyRegions", "noMemory"};
constexpr const char* kRegionKindNames[] = {"listedImage", "hiddenImage", "executableMemory", "other"};
static_assert(std::size(kRegionWalkSkipNames) == static_cast<std::size_t>(RegionWalkSkip::Count));
static_assert(std::size(kRegionKindNames) == RegionCoverage::kKinds);
static_assert(std::size(kProcessViewNames) == static_cast<std::size_t>(ProcessView::Count));
static_assert(std::size(kProcessSkipNames) == static_cast<std::size_t>(ProcessSkip::Count));
static_assert(std::size(kCompanionSkipNames) == static_cast<std::size_t>(CompanionSkip::Count));
static_assert(std::size(kModuleSkipNames) == static_cast<std::size_t>(ModuleSkip::Count));

// Pairs counts[i] with names[i] for every counter, so the names table needs at least as many
// entries as counts has.
template <typename Names, typename Counts>
void CountsObject(JsonWriter& json, const Names& names, const Counts& counts) {
  json.BeginObject();
  for (std::size_t i = 0; i < counts.size(); ++i) json.Key(names[i]).Count(counts[i]);
  json.EndObject();
}

void UnreadList(JsonWriter& json, const std::vector<UnreadModule>& modules) {
  json.BeginArray();
  for (const UnreadModule& module : modules) {
    json.BeginObject(true).Key("processId").Count(module.processId).Key("path").String(module.path);
    // The reason is written as its name, looked up by the enum value's index in kModuleSkipNames.
    json.Key("reason").Utf8(kModuleSkipNames[static_cast<std::size_t>(module.reason)]).EndObject();
  }
  json.EndArray();
}

void ViewList(JsonWriter& json, const std::vector<ProcessRead>& processes) {
  json.BeginArray();
  for (const ProcessRead& process : processes) {
    json.BeginObject(true).Key("processId").Count(process.processId);
    json.Key("view").Utf8(kProcessViewNames[static_cast<std::size_t>(process.view)]).EndObject();
  }
  json.EndArray();
}

void RewrittenList(JsonWriter& json, const std::vector<RewrittenLoaderEntry>& entries) {
  json.BeginArray();
  for (const RewrittenLoaderEntry& entry : entries) {
    json.BeginObject(true).Key("processId").Count(entry.processId);
    json.Key("loaderPath").String(entry.loaderPath).Key("kernelPath").String(entry.kernelPath);
    json.Key("loaderSize").Count(entry.loaderSize).Key("kernelSize").Count(entry.kernelSize).EndObject();
  }
  json.EndArray();
}

// The 64-bit processes of a 64-bit Windows and the companion that reads them.
void CompanionObject(JsonWriter& json, const ScanCoverage& coverage) {
  json.BeginObject();
  json.Key("started").Bool(coverage.companionStarted);
  json.Key("scanned").Count(coverage.processesScannedThroughCompanion);
  json.Key("notScanned");
  CountsObject(json, kCompanionSkipNames, coverage.processesNotScannedThroughCompanion);
  json.EndObject();
}

void ProcessesObject(JsonWriter& json, const ScanCoverage& coverage) {
  json.BeginObject();
  json.Key("listed").Count(coverage.processesListed);
  json.Key("scanned").Count(coverage.processesScanned);
  json.Key("skipped");
  CountsObject(json, kProcessSkipNames, coverage.processesSkipped);
  json.Key("notReachedAfterStop").Count(coverage.processesNotReached);
  json.Key("companion");
  CompanionObject(json, coverage);
  json.Key("readThrough");
  CountsObject(json, kProcessViewNames, coverage.processesReadThrough);
  json.Key("readThroughList");
  ViewList(json, coverage.processViews);
  json.EndObject();
}

void ModulesObject(JsonWriter& json, const ScanCoverage& coverage) {
  json.BeginObject();
  json.Key("scanned").Count(coverage.modulesScanned);
  // The total over all reasons, written beside the per-reason counts so that readers need not add
  // them up.
  json.Key("notReadable").Count(coverage.ModulesNotReadable());
  json.Key("notReadableByReason");
  CountsObject(json, kModuleSkipNames, coverage.modulesNotReadable);
  json.Key("notReadableList");
  UnreadList(json, coverage.unreadModules);
  // True only when every unread module reached the list. The list stops at kListedUnreadModules
  // and skips entries whose allocation failed, so false tells readers it is partial.
  json.Key("notReadableListComplete").Bool(coverage.unreadModules.size() == coverage.ModulesNotReadable());
  json.Key("loaderDataRewritten").Count(coverage.loaderEntriesRewritten);
  json.Key("loaderDataRewrittenList");
  RewrittenList(json, coverage.rewrittenLoaderEntries);
  json.EndObject();
}

void RegionsObject(JsonWriter& json, const RegionCoverage& regions) {
  json.BeginObject();
  json.Key("processesWalked").Count(regions.processesWalked);
  json.Key("processesNotWalked");
  CountsObject(json, kRegionWalkSkipNames, regions.processesNotWalked);
  json.Key("byKind").BeginObject();
  // Each region kind gets a region count and a byte total, named through kRegionKindNames by
  // position.
  for (std::size_t kind = 0; kind < RegionCoverage::kKinds; ++kind) {
    json.Key(kRegionKindNames[kind]).BeginObject(true);
    json.Key("regions").Count(regions.regions[kind]).Key("bytes").Count(regions.bytes[kind]).EndObject();
  }
  json.EndObject();
  json.Key("extentsScanned").Count(regions.extentsScanned);
  json.Key("bytesScanned").Count(regions.bytesScanned);
  json.Key("extentsUnread").Count(regions.extentsUnread);
  // Processes, extents and bytes over the cap, plus the ids of the processes concerned, written as
  // one compact array.
  json.Key("overCap").BeginObject();
  json.Key("processes").Count(regions.processesOverCap).Key("extents").Count(regions.extentsOverCap);
  json.Key("bytes").Count(regions.bytesOverCap);
  json.Key("processIds").BeginArray(true);
  for (const std::uint32_t processId : regions.overCapProcessIds) json.Count(processId);
  json.EndArray();
  json.EndObject();
  json.EndObject();
}

}  // namespace

void ScanCoverage::Reset() noexcept {
  // The list is moved out and cleared before the whole object is reset, then moved back. It comes
  // back empty but keeps its buffer, so later appends need not allocate again until it outgrows
  // that buffer.
  std::vector<UnreadModule> keep = std::move(unreadModules);
  keep.clear();
  *this = ScanCoverage{};
  unreadModules = std::move(keep);
}

void ScanCoverage::NoteProcessSkipped(ProcessSkip why) noexcept { ++processesSkipped[static_cast<std::size_t>(why)]; }

void ScanCoverage::NoteProcessRead(std::uint32_t processId, ProcessView view) noexcept {
  // The counter is raised before the append, so an allocation failure loses the list entry but
  // never the count.
  ++processesReadThrough[static_cast<std::size_t>(view)];
  try {
    processViews.push_back({processId, view});
  } catch (...) {
  }
}

void ScanCoverage::NoteModuleUnread(std::wstring_view path, std::uint32_t processId, ModuleSkip why) noexcept {
  ++modulesNotReadable[static_cast<std::size_t>(why)];
  // Every unread module is counted, but only the first kListedUnreadModules are listed with their
  // path.
  if (unreadModules.size() >= kListedUnreadModules) return;
  try {
    unreadModules.push_back({std::wstring(path), processId, why});
  } catch (...) {
  }
}

void ScanCoverage::NoteLoaderEntryRewritten(RewrittenLoaderEntry entry) noexcept {
  ++loaderEntriesRewritten;
  // Uses the same cap as the unread-module list; the counter still counts every rewritten entry.
  if (rewrittenLoaderEntries.size() >= kListedUnreadModules) return;
  try {
    rewrittenLoaderEntries.push_back(std::move(entry));
  } catch (...) {
  }
}

std::uint32_t ScanCoverage::ModulesNotReadable() const noexcept {
  std::uint32_t total = 0;
  // Adds up the per-reason counters; ModulesObject compares this sum with the list's length to
  // judge whether the list is complete.
  for (const std::uint32_t count : modulesNotReadable) total += count;
  return total;
}

// Writes members into an object that the caller has already opened; a zero engineLibraryDate is
// written as JSON null rather than 0.
void WriteCoverageMembers(JsonWriter& json, const ScanCoverage& coverage) {
  json.Key("engineLibraryDate");
  if (coverage.engineLibraryDate) {
    json.Count(coverage.engineLibraryDate);
  } else {
    json.Null();
  }
  json.Key("stopped").Bool(coverage.stopped);
  json.Key("processes");
  ProcessesObject(json, coverage);
  json.Key("modules");
  ModulesObject(json, coverage);
  json.Key("distinctFilesScanned").Count(coverage.distinctFilesScanned);
  json.Key("memoryRegions");
  RegionsObject(json, coverage.memoryRegions);
}
