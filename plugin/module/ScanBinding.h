// The binding of the scan pass to this module's libraries and to
// remediation: the one place where the pass meets the module-wide state.
#pragma once

#include "ExpertModule.h"
#include "remedy/Quarantine.h"
#include "scan/ScanContext.h"
#include "scan/ScanSettings.h"
#include "scan/ScanPass.h"

// Makes the engine ready for a run: loads it, opens a scanner on
// ExeFolder + "\zq\Kernel\zqdata.vlb" and loads the process-status library.
// True when a scanner is open. The previous run has closed its scanner and
// freed the libraries (CloseScannerAndLibraries).
bool OpenScanner(ScanSettings& settings) noexcept;
// Ends what a run opened: closes its scanner (so that the engine frees the
// signature database) and frees the update component, the process-status
// library and the engine. Called once nothing of the run uses them, never
// under the loader lock.
void CloseScannerAndLibraries(ScanSettings& settings) noexcept;

// Remediation of each infected module the pass hands over: the process found
// in, the run's system folders and the module object's quarantine.
class PassRemediation final : public RemediationStep {
 public:
  PassRemediation(const ScanSettings& settings, QuarantineStore& quarantine) noexcept
      : settings_(settings), quarantine_(quarantine) {}
  void Remediate(const InfectedModule& module) noexcept override;
  void RemediateMemory(const InfectedMemory& memory) noexcept override;

 private:
  const ScanSettings& settings_;
  QuarantineStore& quarantine_;
};

// The run's scan pass with the loaded engine and process-status library.
bool RunScanPass(const ScanSettings& settings, ScanContext& context, QuarantineStore& quarantine,
                 IExpertModuleSink* sink) noexcept;
