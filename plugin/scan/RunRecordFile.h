// The plug-in's side of the run record (include/RunRecord.h): the coverage of
// the pass and what was done with each detection, written for the host that
// ran the pass and, as the latest record, for people.
#pragma once

#include "scan/ScanContext.h"
#include "RunRecord.h"

#include <cstdint>
#include <string>

struct RunFacts {
  RunOwner owner;                               // the host process
  std::uint64_t runStarted = 0;                 // UTC, 100 ns units since 1601
  std::uint32_t processesRunningAfterPass = 0;  // listed when the record is made
};

// The record's name for an outcome number (scan/Outcome.h).
const char* OutcomeName(std::int32_t outcome) noexcept;

// The record as UTF-8 JSON text, ending with a line break.
// `findings`: code found outside the listed modules (its hidden modules with
// a file are among `detections` too).
std::string RunRecordJson(const RunFacts& run, const ScanCoverage& coverage, const DetectionList& detections,
                          const MemoryFindingList& findings = {});

// Writes the record into `folder` (created, one level, when missing): first
// as the host's own record (RunRecordName of the owner), then as the latest
// record, each replaced whole through a temporary file in the folder. True
// when the host's own record is in place; the latest one is for people and
// may lose a race with another host's. A record that cannot be written
// leaves the previous one as it was and no temporary file behind.
bool WriteRunRecord(const std::wstring& folder, const RunFacts& run, const ScanCoverage& coverage,
                    const DetectionList& detections, const MemoryFindingList& findings = {}) noexcept;
