// The callback through which the scan engine reports detections, and the
// per-module result it fills.
#pragma once

#include "scan/ScanContext.h"

#include <ZQDataScan.h>

#include <cstdint>
#include <string>

// Bits of ModuleScan::hit. A lost report (no memory for its record) keeps
// the module off the clean list, so that a later process loading it has it
// scanned again.
constexpr std::int32_t kModuleRecorded = 1;
constexpr std::int32_t kModuleReportLost = 2;

// The scan of one module, handed to the engine as the callback's context.
struct ModuleScan {
  DetectionList& detections;          // the pass's list, where a new record goes
  std::uint32_t processId;            // where the module was found (0: the host in place)
  const std::wstring& path;           // the module, kept whole however long it is
  DetectionRecord* record = nullptr;  // the file's record once a report was recorded
  std::int32_t hit = 0;               // kModuleRecorded / kModuleReportLost
};

// Called by the engine inside DataScanMemoryW, on the scanning thread, once
// per detection. `context` is the ModuleScan. Records the module as infected
// (once per file: a file already recorded keeps its first record) and marks
// the module as hit. 1 when the report is recorded (new or repeat), 0 when
// no record could be made.
std::int32_t __stdcall ScanCallback(std::int32_t kind, const wchar_t* name, void* context);
