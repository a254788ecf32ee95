// The scan state shared by the run, the scan pass, remediation and the log.
//
// Threads: the worker thread owns everything here during a run. `Stop` on a
// host thread writes `stopRequested` (atomic). The log thread reads
// `detections` and rewrites `processIds`/`processCount` only after the pass
// has ended (see CMemExpertModule::Run).
#pragma once

#include "module/ExpertModule.h"
#include "scan/CompanionSession.h"
#include "scan/DetectionRecord.h"

#include <ZQDataScan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Size of the process-id table: a run covers at most this many processes.
constexpr std::size_t kMaxProcesses = 512;

struct ScanContext {
  IExpertModuleSink* sink = nullptr;  // progress per process; may be null
  std::uint32_t currentProcessId = 0;
  std::int32_t moduleHit = 0;                                // set by the scan callback for the current module
  std::vector<std::wstring> cleanModules;                    // modules found clean in this pass
  std::vector<std::unique_ptr<DetectionRecord>> detections;  // one per infected file
  // The module being scanned, kept whole however long it is: a cut path could
  // name another, innocent file.
  std::wstring currentModulePath;
  std::atomic<std::int32_t> stopRequested{0};
  std::wstring quarantineFolder;  // formed on first use, ends in a backslash
  // Original path -> quarantine file name of every file quarantined in the
  // module object's life, so that a file copied again replaces its own copy
  // and never another file's.
  std::vector<std::pair<std::wstring, std::wstring>> quarantineNames;
  ZqScannerHandle scanner = 0;
  std::array<std::uint32_t, kMaxProcesses> processIds{};
  std::uint32_t processCount = 0;
  std::wstring systemFolder;   // filled by each run
  std::wstring windowsFolder;  // filled by each run
  std::int32_t scanEnabled = 1;
  // The 64-bit companion (filled by each run: ExeFolder + its relative path),
  // started only under WoW64, and what the last pass did through it.
  std::wstring companionPath;
  CompanionPassRecord companion;
};
