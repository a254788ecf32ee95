// The scan log of a run, "log\memScan.log" beside the module.
#pragma once

#include "module/ScanContext.h"

#include <windows.h>

// Runs on the log thread: writes the header at once, waits until
// `passEnded` is signalled (null: the pass has already ended), then writes the
// entries and totals. Always 1.
std::int32_t WriteScanLog(ScanContext& context, HANDLE passEnded) noexcept;
