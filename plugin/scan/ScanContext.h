// The state of one run's scan pass, shared by the pass and, once it has
// ended, by the log and the final status.
//
// Threads: the worker thread owns everything here during a run. `Stop` on a
// host thread writes `stopRequested` (atomic). The log thread reads
// `detections` and rewrites `processIds`/`processCount` only after the pass
// has ended (see CMemExpertModule::Run).
#pragma once

#include "scan/CompanionSession.h"
#include "scan/Coverage.h"
#include "scan/DetectionRecord.h"

#include <ZQDataScan.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Size of the process-id table: a run covers at most this many processes.
constexpr std::size_t kMaxProcesses = 512;

using DetectionList = std::vector<std::unique_ptr<DetectionRecord>>;
using MemoryFindingList = std::vector<MemoryFinding>;

struct ScanContext {
  ZqScannerHandle scanner = 0;             // opened by each Start
  std::vector<std::wstring> cleanModules;  // modules found clean in this pass
  DetectionList detections;                // one per infected file
  MemoryFindingList memoryFindings;        // one per infected extent outside the listed modules
  std::atomic<bool> stopRequested{false};
  std::array<std::uint32_t, kMaxProcesses> processIds{};
  std::uint32_t processCount = 0;
  std::wstring systemFolder;   // filled by each run
  std::wstring windowsFolder;  // filled by each run
  ScanCoverage coverage;       // what this pass could not scan, and why
  // The 64-bit companion (filled by each run: ExeFolder + its relative path),
  // started only under WoW64, and what the last pass did through it.
  std::wstring companionPath;
  CompanionPassRecord companion;
};
