// The coverage record of a run: what the scan pass could not scan, and why.
//
// The log says what was found; this record says how much was looked at, so
// that a clean result can be told from "nothing could be read". It is filled
// by the scan pass on the worker thread and written after the pass as part of
// the run record (include/RunRecord.h, scan/RunRecordFile.h). Layout of its
// members: see WriteCoverageMembers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Why a listed (or running) process was not scanned.
enum class ProcessSkip : std::size_t {
  CouldNotOpen,         // no handle with query and read rights
  CouldNotListModules,  // opened, but its module list could not be read
  OtherBitness,         // a 64-bit process, whose modules a 32-bit scanner cannot list
  EndedDuringScan,      // it ended while its modules were being scanned
  BeyondListLimit,      // running, but beyond the 512 ids a run lists
  OutOfMemory,          // given up for want of memory for an image copy
  NoSystemFolder,       // a 32-bit process seen by the 64-bit plug-in, while the
                        // run could not tell the system folders: its system
                        // paths could not be told from their 64-bit namesakes
  Count,
};

// Why a module's image was not scanned.
enum class ModuleSkip : std::size_t {
  NoModuleInformation,  // base and size could not be had
  ReadFailed,           // the read of the image failed
  ShortRead,            // fewer bytes came back than the image holds
  EmptyImage,           // the image reported 0 bytes long
  ProcessEnded,         // its process ended before the image was read
  NoMemory,             // no room for the copy of the image
  EngineFailed,         // the engine reported an error instead of a result
  NotAnImage,           // the kernel knows no image mapping or file at the listed base
  TooLarge,             // larger than the engine scans in one call (1 GiB)
  Count,
};

// Why a 64-bit process of a 64-bit Windows was not read through the 64-bit
// companion (see scan/CompanionSession.h).
enum class CompanionSkip : std::size_t {
  CompanionMissing,     // no companion file
  CompanionNotX64,      // the file is not a 64-bit program
  CompanionNotStarted,  // it could not be started
  CompanionNoAnswer,    // it did not say Ready in time
  CompanionBroken,      // it stalled, broke the protocol or died during the pass
  NotOpened,            // the companion could not open or list the process
  ProcessGone,          // the process ended while it was read
  NoMemory,             // no room for an image copy
  Stopped,              // the pass was stopped during the process
  NoSystemFolder,       // the run could not tell the system folders: 64-bit system
                        // paths could not be told from their 32-bit namesakes
  Count,
};

// Through which view a process's modules were listed and read.
enum class ProcessView : std::size_t {
  Own,        // by the plug-in itself, a process of its own bitness
  Wow64,      // by the 64-bit plug-in, a 32-bit (WoW64) process: its 32-bit
              // modules, named as the 64-bit plug-in reaches their files
  Companion,  // through the 32-bit plug-in's 64-bit companion, a 64-bit process
  Count,
};

struct ProcessRead {
  std::uint32_t processId = 0;
  ProcessView view = ProcessView::Own;
};

// A module whose loader entry (the name or size its own process reports)
// disagrees with what the kernel mapped: the kernel's is used, and the
// disagreement is itself a sign of tampering.
struct RewrittenLoaderEntry {
  std::uint32_t processId = 0;
  std::wstring loaderPath;
  std::wstring kernelPath;
  std::uint64_t loaderSize = 0;
  std::uint64_t kernelSize = 0;
};

struct UnreadModule {
  std::wstring path;
  std::uint32_t processId = 0;
  ModuleSkip reason = ModuleSkip::ReadFailed;
};

// Why a process's memory beyond its listed modules was not walked, or its
// walk not completed.
enum class RegionWalkSkip : std::size_t {
  ThroughCompanion,  // a 64-bit process whose companion could not list its regions (an older one, or a failure)
  QueryFailed,       // the kernel answered no query about the process
  TooManyRegions,    // the walk was cut off at its region limit
  NoMemory,          // no room for the walk's list
  Count,
};

// The walk through the memory of every process the pass reads, itself or
// through the companion (see win/MemoryRegions.h), summed over the pass.
struct RegionCoverage {
  static constexpr std::size_t kKinds = 4;  // RegionKind without Count
  std::uint32_t processesWalked = 0;
  std::array<std::uint32_t, static_cast<std::size_t>(RegionWalkSkip::Count)> processesNotWalked{};
  std::array<std::uint64_t, kKinds> regions{};  // by RegionKind
  std::array<std::uint64_t, kKinds> bytes{};
  std::uint32_t extentsScanned = 0;  // hidden-image and executable extents the engine saw
  std::uint64_t bytesScanned = 0;
  std::uint32_t extentsUnread = 0;  // found by the walk, but not read (freed since, or no memory)
  // Processes whose hidden images and executable memory exceeded the cap,
  // and what was left out of them.
  std::vector<std::uint32_t> overCapProcessIds;  // the first kListedUnreadModules of them
  std::uint32_t processesOverCap = 0;
  std::uint32_t extentsOverCap = 0;
  std::uint64_t bytesOverCap = 0;
};

struct ScanCoverage {
  // At most this many unread modules are listed by name; all are counted.
  static constexpr std::size_t kListedUnreadModules = 256;

  std::uint32_t processesListed = 0;  // ids in the run's process table
  std::uint32_t processesScanned = 0;
  std::array<std::uint32_t, static_cast<std::size_t>(ProcessSkip::Count)> processesSkipped{};
  std::uint32_t processesNotReached = 0;  // listed, but left when the run was stopped
  std::uint32_t modulesScanned = 0;       // images the engine saw whole
  std::array<std::uint32_t, static_cast<std::size_t>(ModuleSkip::Count)> modulesNotReadable{};
  std::vector<UnreadModule> unreadModules;  // the first kListedUnreadModules of them
  std::uint32_t loaderEntriesRewritten = 0;
  std::vector<RewrittenLoaderEntry> rewrittenLoaderEntries;  // the first kListedUnreadModules of them
  std::uint32_t distinctFilesScanned = 0;
  std::uint32_t engineLibraryDate = 0;  // YYYYMMDD; 0 when unknown or the engine is of another interface
  bool stopped = false;
  // 64-bit processes of a 64-bit Windows: those read through the companion
  // (counted in processesScanned too), and those not read, by reason (and
  // in the general counts as well, mostly as otherBitness).
  bool companionStarted = false;
  std::uint32_t processesScannedThroughCompanion = 0;
  std::array<std::uint32_t, static_cast<std::size_t>(CompanionSkip::Count)> processesNotScannedThroughCompanion{};
  // Every process whose modules were listed, with the view they were read
  // through (whether or not the walk through them was completed), and the
  // counts by view.
  std::array<std::uint32_t, static_cast<std::size_t>(ProcessView::Count)> processesReadThrough{};
  std::vector<ProcessRead> processViews;
  RegionCoverage memoryRegions;

  // Back to an empty record, keeping the list's storage.
  void Reset() noexcept;
  void NoteProcessSkipped(ProcessSkip why) noexcept;
  // Counts the process under `view` and lists it (a process that cannot be
  // listed for want of memory is still counted).
  void NoteProcessRead(std::uint32_t processId, ProcessView view) noexcept;
  // Counts the module; lists it while there is room (a module that cannot be
  // listed for want of memory is still counted).
  void NoteModuleUnread(std::wstring_view path, std::uint32_t processId, ModuleSkip why) noexcept;
  std::uint32_t ModulesNotReadable() const noexcept;
  // Counts the entry; lists it while there is room.
  void NoteLoaderEntryRewritten(RewrittenLoaderEntry entry) noexcept;
};

class JsonWriter;

// The coverage members of the run record, into the open object of `json`
// (paths exact, an unpaired surrogate as its \u escape). Layout, two spaces
// per level:
//    "engineLibraryDate": 20261201 | null, "stopped": false,
//    "processes": {"listed", "scanned",
//                  "skipped": {"couldNotOpen", "couldNotListModules", "otherBitness",
//                              "endedDuringScan", "beyondListLimit", "outOfMemory",
//                              "noSystemFolder"},
//                  "notReachedAfterStop",
//                  "companion": {"started": false, "scanned",
//                                "notScanned": {"companionMissing", "companionNotX64",
//                                               "companionNotStarted", "companionNoAnswer",
//                                               "companionBroken", "notOpened", "processGone",
//                                               "noMemory", "stopped", "noSystemFolder"}},
//                  "readThrough": {"own", "wow64", "companion"},
//                  "readThroughList": [{"processId", "view": "own" | "wow64" | "companion"}, ...]},
//    "modules": {"scanned", "notReadable",
//                "notReadableByReason": {"noModuleInformation", "readFailed", "shortRead",
//                                        "emptyImage", "processEnded", "noMemory", "engineFailed",
//                                        "notAnImage", "tooLarge"},
//                "notReadableList": [{"processId", "path", "reason"}, ...],
//                "notReadableListComplete": true,
//                "loaderDataRewritten": N,
//                "loaderDataRewrittenList": [{"processId", "loaderPath", "kernelPath",
//                                             "loaderSize", "kernelSize"}, ...]},
//    "distinctFilesScanned",
//    "memoryRegions": {"processesWalked",
//                      "processesNotWalked": {"throughCompanion", "queryFailed", "tooManyRegions",
//                                             "noMemory"},
//                      "byKind": {"listedImage" | "hiddenImage" | "executableMemory" | "other":
//                                 {"regions", "bytes"}},
//                      "extentsScanned", "bytesScanned", "extentsUnread",
//                      "overCap": {"processes", "extents", "bytes", "processIds": [N, ...]}}
void WriteCoverageMembers(JsonWriter& json, const ScanCoverage& coverage);
