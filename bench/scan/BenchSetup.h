// What the scan benchmarks share: the engine and signature library they
// scan with, and the libraries their victims load.
#pragma once

#include "TestSupport.h"
#include "scan/ScanContext.h"
#include "scan/ScanSettings.h"

#include <string>
#include <vector>

// The performance counter now, and a span of it in seconds.
LONGLONG Now();
double Seconds(LONGLONG ticks);

// Loads the suite's engine on the benchmark library (the fixture engine when
// the suite's is not built), makes the scanner, loads the process-status
// library and fills the system folders. `engineName` says which engine:
// "real (path)" or "fixture (path)". Prints why and returns false when any
// of it fails.
bool OpenBenchEngine(ScanSettings& settings, std::wstring& engineName);

// The libraries every victim loads: eight system DLLs and four copies of
// clean.dll in `folder`, named `prefix`0..3.dll, from `cleanDll`.
std::vector<std::wstring> VictimLibraries(const zqtest::TempFolder& folder, const std::wstring& prefix,
                                          const std::wstring& cleanDll);
