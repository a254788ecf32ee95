// Listing the running processes for a run.
#pragma once

#include "dllmodule/PerfMonitorModule.h"
#include "scan/ScanContext.h"

// Fills `processIds`/`processCount` with at most kMaxProcesses ids (those the
// system lists first) through `processStatus`. Returns the count; 0 when the
// listing fails or the process-status library is not loaded.
std::uint32_t ListProcessIds(ScanContext& context, const CPerfMonitorModule& processStatus) noexcept;

// The number of processes running now, however many there are (the listing
// grows until it fits); 0 when the listing fails.
std::uint32_t CountRunningProcesses(const CPerfMonitorModule& processStatus) noexcept;
