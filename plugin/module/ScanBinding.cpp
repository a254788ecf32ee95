/*
 * Binds the scan pass to the module-wide engine and process-status wrappers. OpenScanner loads the
 * engine, checks its entry points and opens a scanner on the signature library.
 * CloseScannerAndLibraries deletes that scanner and unloads all three libraries. RunScanPass wraps
 * the run's settings and quarantine in a PassRemediation and hands it, with the engine's
 * memory-scan entry, to ScanProcesses.
 */
#include "module/ScanBinding.h"

#include "common/Paths.h"
#include "module/ModuleState.h"
#include "remedy/Remediation.h"

#include <algorithm>

namespace {

// A scanner is created, scanned through and deleted with these three, so an engine lacking any one
// is refused.
bool EngineReady() noexcept {
  return dataScanModule.DataScanNewW && dataScanModule.DataScanMemoryW && dataScanModule.DataScanDelete;
}

}  // namespace

bool OpenScanner(ScanSettings& settings) noexcept {
  if (!dataScanModule.Load(nullptr) || !EngineReady()) return false;
  try {
    const std::wstring libraryPath = ExeFolder() + L"\\zq\\Kernel\\zqdata.vlb";
    settings.scanner = dataScanModule.DataScanNewW(libraryPath.c_str());
  } catch (...) {
    settings.scanner = 0;
  }
  // A zero handle means no scanner, whether the engine returned it or forming the path threw.
  if (settings.scanner == 0) return false;

  // A 32-bit host on 64-bit Windows scans too: every process it can open is
  // listed, and 64-bit ones simply fail to open.
  perfMonitorModule.Load(nullptr);
  return true;
}

void CloseScannerAndLibraries(ScanSettings& settings) noexcept {
  if (settings.scanner != 0 && dataScanModule.DataScanDelete) dataScanModule.DataScanDelete(settings.scanner);
  // Zeroed so that a second call does not delete the same scanner again.
  settings.scanner = 0;
  updateModule.Unload();
  perfMonitorModule.Unload();
  dataScanModule.Unload();
}

void PassRemediation::Remediate(const InfectedModule& module) noexcept {
  // The run record names every process the file was found in.
  if (module.record != nullptr) {
    std::vector<std::uint32_t>& processIds = module.record->processIds;
    try {
      // A file found in several modules of one process adds that process only once.
      if (std::find(processIds.begin(), processIds.end(), module.processId) == processIds.end()) {
        processIds.push_back(module.processId);
      }
    } catch (...) {
    }
  }
  const TerminationTarget target{module.processId, module.path, module.scannedProcess, settings_.systemFolder,
                                 settings_.windowsFolder};
  RemediateDetection(module.record, target, quarantine_, {settings_.scanner, dataScanModule.DataScanMemoryW});
}

void PassRemediation::RemediateMemory(const InfectedMemory& memory) noexcept {
  const TerminationTarget target{memory.finding.processId, memory.processImage, memory.scannedProcess,
                                 settings_.systemFolder, settings_.windowsFolder};
  RemediateMemoryFinding(memory.finding, target);
}

bool RunScanPass(const ScanSettings& settings, ScanContext& context, QuarantineStore& quarantine,
                 IExpertModuleSink* sink) noexcept {
  PassRemediation remediation(settings, quarantine);
  return ScanProcesses(settings, context, {dataScanModule.DataScanMemoryW, perfMonitorModule, remediation, sink});
}
