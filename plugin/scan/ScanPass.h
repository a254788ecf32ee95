// The scan pass: every module of every listed process goes through the
// engine once per pass; the infected ones of a process are remediated once
// that process's modules have all been scanned.
#pragma once

#include "module/ScanContext.h"

// What the pass does to one infected module, given its record and the
// context (with `currentProcessId` and `currentModulePath` set to the process
// and the module where it was found). RemediateDetection in a run; tests give
// a step of their own to see each call.
using RemediationStep = std::int32_t (*)(DetectionRecord* record, ScanContext& context) noexcept;

// Runs the pass over `processIds` with RemediateDetection. Honours
// `stopRequested` before each process and each module (the module being
// scanned is finished and remediated). Always 1.
std::int32_t ScanProcesses(ScanContext& context) noexcept;
std::int32_t ScanProcesses(ScanContext& context, RemediationStep remediate) noexcept;

// Enables or disables a privilege in the host process's token; failures are
// silent (the pass then runs with the rights the host has).
void SetPrivilege(const wchar_t* privilegeName, bool enable) noexcept;
