// The scan of what a process's memory holds beyond the modules its loader
// lists: hidden images and executable memory (see scan/MemoryRegions.h),
// read extent by extent and handed to the same engine as the modules.
#pragma once

#include "scan/MemoryRegions.h"
#include "scan/ModuleListing.h"
#include "scan/ScanContext.h"

#include <ZQDataScan.h>

#include <cstdint>
#include <span>
#include <string>

enum class HiddenCodeEnd { Completed, Stopped, ProcessEnded };

struct HiddenCodeScan {
  ScanContext& context;
  DataScanMemoryWFn scanMemory;
  const ModuleListing& listing;  // open on the process, its modules listed
  std::uint32_t processId;
  const DeviceMap& devices;  // names the files of hidden images
  // The listed images' mappings as the module scan had them from the kernel.
  std::span<const KnownImageExtent> knownImages;
};

// Walks the memory of the process the listing has open and scans each hidden
// image and executable extent in one engine call. Each extent the engine
// reports becomes a MemoryFinding appended to `context.memoryFindings`; a
// hidden image whose file the kernel names also becomes (or joins) that
// file's DetectionRecord, so that its file goes through the confirmed file
// steps. Counts the walk in the coverage. Honours `stopRequested` before the
// walk and before each extent.
HiddenCodeEnd ScanHiddenCode(const HiddenCodeScan& scan) noexcept;

// The file of `process`'s own image; empty when it cannot be had.
std::wstring ProcessImagePath(HANDLE process);
