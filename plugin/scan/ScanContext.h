// What one run's scan pass builds, shared by the pass and, once it has ended,
// by the log and the final status. What the run is given (scanner, folders,
// the companion's path, limits) is apart, in scan/ScanSettings.h.
//
// Threads, field by field:
//   - `stopRequested`: written by `Start` and `Stop` on a host thread, read by
//     the worker (atomic);
//   - `detections`: written by the worker during the pass, read by the log
//     thread only after the pass has ended (see CMemExpertModule::Run);
//   - `processIds`/`processCount`: written by the worker before the pass and
//     by the log thread after it has ended;
//   - every other field: the worker thread alone.
#pragma once

#include "scan/CompanionSession.h"
#include "scan/Coverage.h"
#include "scan/DetectionRecord.h"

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
  std::vector<std::wstring> cleanModules;  // modules found clean in this pass
  DetectionList detections;                // one per infected file
  MemoryFindingList memoryFindings;        // one per infected extent outside the listed modules
  std::atomic<bool> stopRequested{false};
  std::array<std::uint32_t, kMaxProcesses> processIds{};
  std::uint32_t processCount = 0;
  ScanCoverage coverage;          // what this pass could not scan, and why
  CompanionPassRecord companion;  // what the last pass did through the 64-bit companion
};
