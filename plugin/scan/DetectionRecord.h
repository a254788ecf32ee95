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
