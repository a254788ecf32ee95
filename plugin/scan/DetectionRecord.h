// One infected module file found by a scan pass.
#pragma once

#include "scan/Outcome.h"

#include <cstdint>
#include <string>

struct DetectionRecord {
  std::wstring virusName;  // the first name the engine reported for the file
  std::wstring filePath;   // the module's full path
  // Process in which the file was first found (0: the host visited in place).
  std::uint32_t processId = 0;
  // What remediation did, rewritten each time the file is found again.
  std::int32_t outcome = OutcomeNone;
};
