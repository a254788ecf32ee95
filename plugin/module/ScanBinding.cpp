#include "module/ScanBinding.h"

#include "common/Paths.h"
#include "module/ModuleState.h"
#include "remedy/Remediation.h"

#include <algorithm>

namespace {

bool EngineReady() noexcept {
  return dataScanModule.DataScanNewW && dataScanModule.DataScanMemoryW && dataScanModule.DataScanDelete;
}

}  // namespace

bool OpenScanner(ScanContext& context) noexcept {
  if (!dataScanModule.Load(nullptr) || !EngineReady()) return false;
  try {
    const std::wstring libraryPath = ExeFolder() + L"\\zq\\Kernel\\zqdata.vlb";
    context.scanner = dataScanModule.DataScanNewW(libraryPath.c_str());
  } catch (...) {
    context.scanner = 0;
  }
  if (context.scanner == 0) return false;

  // A 32-bit host on 64-bit Windows scans too: every process it can open is
  // listed, and 64-bit ones simply fail to open.
  perfMonitorModule.Load(nullptr);
  return true;
}

void CloseScannerAndLibraries(ScanContext& context) noexcept {
  if (context.scanner != 0 && dataScanModule.DataScanDelete) dataScanModule.DataScanDelete(context.scanner);
  context.scanner = 0;
  updateModule.Unload();
  perfMonitorModule.Unload();
  dataScanModule.Unload();
}

void PassRemediation::Remediate(const InfectedModule& module) noexcept {
  // The run record names every process the file was found in.
  if (module.record != nullptr) {
    std::vector<std::uint32_t>& processIds = module.record->processIds;
    try {
      if (std::find(processIds.begin(), processIds.end(), module.processId) == processIds.end()) {
        processIds.push_back(module.processId);
      }
    } catch (...) {
    }
  }
  const TerminationTarget target{module.processId, module.path, module.scannedProcess, context_.systemFolder,
                                 context_.windowsFolder};
  RemediateDetection(module.record, target, quarantine_, {context_.scanner, dataScanModule.DataScanMemoryW});
}

void PassRemediation::RemediateMemory(const InfectedMemory& memory) noexcept {
  const TerminationTarget target{memory.finding.processId, memory.processImage, memory.scannedProcess,
                                 context_.systemFolder, context_.windowsFolder};
  RemediateMemoryFinding(memory.finding, target);
}

bool RunScanPass(ScanContext& context, QuarantineStore& quarantine, IExpertModuleSink* sink) noexcept {
  PassRemediation remediation(context, quarantine);
  return ScanProcesses(context, {dataScanModule.DataScanMemoryW, perfMonitorModule, remediation, sink});
}
