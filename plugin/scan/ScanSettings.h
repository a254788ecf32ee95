// What a run is given, apart from what it builds (scan/ScanContext.h).
//
// Threads: `Start` opens `scanner` on the host's thread before the worker
// exists; the worker fills the folders and the companion's path before the
// pass begins and closes the scanner after the log thread has finished.
// During the pass every field is read-only, so the pass and everything it
// calls take it as `const ScanSettings&`.
#pragma once

#include <ZQDataScan.h>

#include <string>

struct ScanSettings {
  ZqScannerHandle scanner = 0;  // the engine's scanner, opened by each Start
  std::wstring systemFolder;    // GetSystemDirectoryW, filled by each run
  std::wstring windowsFolder;   // GetWindowsDirectoryW, filled by each run
  // The 64-bit companion (ExeFolder + its relative path), started only
  // under WoW64.
  std::wstring companionPath;
};
