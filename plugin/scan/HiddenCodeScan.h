// The scan of what a process's memory holds beyond the modules its loader
// lists: hidden images and executable memory (see scan/MemoryRegions.h),
// read extent by extent and handed to the same engine as the modules.
#pragma once

#include "scan/MemoryRegions.h"
#include "scan/ModuleListing.h"
#include "scan/ScanContext.h"

#include <ZQDataScan.h>

#include <cstdint>
#include <string>

enum class HiddenCodeEnd { Completed, Stopped, ProcessEnded };

// The walk of one process's memory, made before the scan of its modules
// (on the pass's second thread, see scan/ProcessPreparation.h): what the
// scan of its hidden code starts from.
struct WalkedMemory {
  enum class State {
    NotWalked,  // the pass was stopped first, or walks no memory
    Walked,
    NoMemory,  // no room for the walk's list
  };
  State state = State::NotWalked;
  MemoryMap map;
};

// Walks the memory of the process `listing` has open, its modules listed:
// an image at a base the listing holds is a listed image, any other a
// hidden one, whose file `devices` names. Touches nothing but `walked`, so
// that it can run beside the scan of another process.
void WalkListedProcess(const ModuleListing& listing, const DeviceMap& devices, WalkedMemory& walked) noexcept;

struct HiddenCodeScan {
  ScanContext& context;
  DataScanMemoryWFn scanMemory;
  const ModuleListing& listing;  // open on the process, its modules listed
  std::uint32_t processId;
  const WalkedMemory& memory;  // the process's memory, walked through `listing`
};

// Counts the walk of the process the listing has open in the coverage and
// scans each hidden image and executable extent it found in one engine call.
// Each extent the engine reports becomes a MemoryFinding appended to
// `context.memoryFindings`; a hidden image whose file the kernel names also
// becomes (or joins) that file's DetectionRecord, so that its file goes
// through the confirmed file steps. Honours `stopRequested` first and before
// each extent.
HiddenCodeEnd ScanHiddenCode(const HiddenCodeScan& scan) noexcept;

// The file of `process`'s own image; empty when it cannot be had.
std::wstring ProcessImagePath(HANDLE process);
