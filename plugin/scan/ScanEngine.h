// Binding to the suite's scan engine: opening a scanner for a run, and the
// callback through which the engine reports detections.
#pragma once

#include "module/ScanContext.h"

// Makes the engine ready for a run: loads it on first use, closes the
// previous run's scanner, opens a scanner on ExeFolder + "\zq\Kernel\zqdata.vlb"
// and loads the process-status library. 1 when a scanner is open.
std::int32_t OpenScanner(ScanContext& context) noexcept;

// Bits of `moduleHit` that ScanCallback sets for the module being scanned.
// A lost report (no memory for its record) keeps the module off the clean
// list, so that a later process loading it has it scanned again.
constexpr std::int32_t kModuleRecorded = 1;
constexpr std::int32_t kModuleReportLost = 2;

// Called by the engine inside DataScanMemoryW, on the scanning thread, once
// per detection. Records the current module as infected (once per file) and
// marks the module as hit. `context` is the ScanContext. 1 when the report is
// recorded (new or repeat), 0 when no record could be made.
std::int32_t __stdcall ScanCallback(std::int32_t kind, const wchar_t* name, void* context);
