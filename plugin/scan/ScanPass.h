// The scan pass: every module of every listed process goes through the
// engine once per pass; the infected ones of a process are remediated once
// that process's modules have all been scanned.
#pragma once

#include "ExpertModule.h"
#include "dllmodule/PerfMonitorModule.h"
#include "scan/ScanContext.h"
#include "scan/ScanSettings.h"

#include <ZQDataScan.h>

#include <string>

// An infected module as the pass hands it to remediation: its record, the
// process where it was found and the module's path as that process lists it
// (which may differ from the record's in the case of ASCII letters).
struct InfectedModule {
  DetectionRecord* record;
  std::uint32_t processId;   // 0: the host's own process, visited in place
  const std::wstring& path;  // the module, kept whole however long it is
  // The pass's handle of the process it listed, still open: remediation
  // checks against it that the id has not been reused.
  HANDLE scannedProcess;
};

// Infected code the pass found outside every listed module and without a
// file to act on, as it hands it to remediation.
struct InfectedMemory {
  MemoryFinding& finding;
  // The file of the process's own image: whether the process may be ended
  // depends on it. Empty when it could not be had.
  const std::wstring& processImage;
  HANDLE scannedProcess;  // as for InfectedModule
};

// What the pass does to each infected module. The module binds it to
// remediation; tests give a step of their own to see each call.
class RemediationStep {
 public:
  virtual void Remediate(const InfectedModule& module) noexcept = 0;
  // Code without a file: only its process can be acted on.
  virtual void RemediateMemory(const InfectedMemory& memory) noexcept = 0;

 protected:
  ~RemediationStep() = default;
};

// What the pass works with, all supplied by its caller.
struct ScanServices {
  DataScanMemoryWFn scanMemory;             // the engine's memory scan
  const CPerfMonitorModule& processStatus;  // lists each process's modules
  RemediationStep& remediation;
  IExpertModuleSink* sink;  // OnProgress before each process; may be null
  // Whether the pass walks the memory of the processes it reads itself
  // (see scan/HiddenCodeScan.h): always in a run; a benchmark leaves it out
  // to measure what it costs.
  bool walkMemory = true;
};

// Runs the pass over `processIds` with `settings.scanner`. Honours
// `stopRequested` (cleared by the caller when a run starts, never here, so
// that a Stop that comes before the pass is kept) before each process and
// each module (the module being scanned is finished and remediated). Under WoW64 the 64-bit processes,
// which this 32-bit plug-in cannot list, are listed and read through the
// 64-bit companion at `settings.companionPath`, started for the pass and
// stopped when it ends; `context.companion` records which of them were read
// and which were not, and why. False, with nothing scanned, when no process
// is listed or the process-status library lists no modules; true otherwise.
bool ScanProcesses(const ScanSettings& settings, ScanContext& context, const ScanServices& services) noexcept;

// Enables or disables a privilege in the host process's token; failures are
// silent (the pass then runs with the rights the host has).
void SetPrivilege(const wchar_t* privilegeName, bool enable) noexcept;
