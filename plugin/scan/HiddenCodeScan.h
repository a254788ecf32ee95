// The scan of what a process's memory holds beyond the modules its loader
// lists: hidden images and executable memory (see win/MemoryRegions.h),
// listed and read extent by extent through a RegionSource (this plug-in's
// own walk, or the companion's) and handed to the same engine as the modules.
#pragma once

#include "scan/RegionSources.h"
#include "scan/ScanContext.h"
#include "scan/ScanSettings.h"
#include "win/MemoryRegions.h"

#include <ZQDataScan.h>

#include <cstdint>
#include <span>
#include <string>

enum class HiddenCodeEnd { Completed, Stopped, ProcessEnded };

struct HiddenCodeScan {
  const ScanSettings& settings;
  ScanContext& context;
  DataScanMemoryWFn scanMemory;
  std::uint32_t processId;
  RegionSource& regions;
};

// Lists the memory of the process through its region source and scans each hidden
// image and executable extent in one engine call. Each extent the engine
// reports becomes a MemoryFinding appended to `context.memoryFindings`; a
// hidden image whose file the kernel names also becomes (or joins) that
// file's DetectionRecord, so that its file goes through the confirmed file
// steps. Counts the walk in the coverage. Honours `stopRequested` before the
// walk and before each extent.
HiddenCodeEnd ScanHiddenCode(const HiddenCodeScan& scan) noexcept;

// The file of `process`'s own image; empty when it cannot be had.
std::wstring ProcessImagePath(HANDLE process);
