// One infected module file found by a scan pass.
#pragma once

#include "scan/Outcome.h"

#include <cstdint>
#include <string>
#include <vector>

struct DetectionRecord {
  std::wstring virusName;  // the first name the engine reported for the file
  std::wstring filePath;   // the module's full path
  // Process in which the file was first found (0: the host visited in place).
  std::uint32_t processId = 0;
  // What remediation did, rewritten each time the file is found again.
  std::int32_t outcome = OutcomeNone;
  // For the run record. The quarantine copy's file name and the SHA-256 of
  // the file's bytes as copied (64 hex digits): empty until a copy is made,
  // and kept when the file is found again but is gone by then.
  std::wstring quarantineCopy;
  std::string sha256;
  // Every process the file was remediated in, in order (the first is
  // processId, unless the host was visited in place).
  std::vector<std::uint32_t> processIds;
};

// What code found outside every module the loader lists was.
enum class MemoryFindingKind : std::int32_t {
  HiddenModule,  // an image mapping the loader does not list
  InjectedCode,  // executable memory that is part of no image
};

// Code the engine reported in a process's memory outside the modules its
// loader lists. A hidden module whose mapped file is known is also a
// DetectionRecord for that file (`record`), whose file steps decide its
// outcome; everything else has no file, and only its process is acted on.
struct MemoryFinding {
  std::uint32_t processId = 0;
  std::uint64_t base = 0;  // the scanned extent in its process
  std::uint64_t size = 0;
  std::uint32_t protection = 0;  // the extent's page protection (PAGE_*)
  MemoryFindingKind kind = MemoryFindingKind::InjectedCode;
  std::wstring virusName;              // the first name the engine reported for the extent
  std::wstring mappedPath;             // a hidden module's file; empty when none is known
  DetectionRecord* record = nullptr;   // the file's record, for a hidden module with a file
  std::int32_t outcome = OutcomeNone;  // for a finding without a file: what ending the process did
};
