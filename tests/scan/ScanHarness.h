// What the scan tests share: a scan set up in-process on a fixture engine
// copied into the test's own folder, with every engine call and every
// remediation call recorded, and helpers to lay out marker DLLs for victims.
#pragma once

#include "TestSupport.h"

#include "module/ModuleState.h"
#include "remedy/Quarantine.h"
#include "scan/ModuleListing.h"
#include "scan/ScanContext.h"
#include "scan/ScanSettings.h"
#include "scan/ScanPass.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace scantest {

// One DataScanMemoryW call as the pass made it.
struct EngineCall {
  std::uint32_t processId;
  std::wstring modulePath;
  const void* data;
  std::uint32_t size;
  int reports;
};

// One call of the pass's remediation step.
struct RemediationCall {
  std::uint32_t processId;
  DetectionRecord* record;
  std::wstring modulePath;
};

std::vector<EngineCall>& EngineCalls();
std::vector<RemediationCall>& RemediationCalls();

// Run just before the engine sees a module and just after it has returned
// (inside DataScanMemoryW).
extern std::function<void(const EngineCall&)> beforeScan;
extern std::function<void(const EngineCall&)> afterScan;

// Records the call, then does what a run does: RemediateDetection with the
// run's folders and the quarantine given.
class RecordingRemediation final : public RemediationStep {
 public:
  RecordingRemediation(const ScanSettings& settings, QuarantineStore& quarantine) noexcept
      : settings_(settings), quarantine_(quarantine) {}
  void Remediate(const InfectedModule& module) noexcept override;
  void RemediateMemory(const InfectedMemory& memory) noexcept override;

 private:
  const ScanSettings& settings_;
  QuarantineStore& quarantine_;
};

// Records OnProgress positions (and anything else) for the pass.
struct RecordingSink final : IExpertModuleSink {
  std::vector<int> begins, progress, statuses;
  std::vector<std::wstring> texts;
  std::int32_t OnBegin(std::int32_t total) override;
  std::int32_t OnProgress(std::int32_t position) override;
  std::int32_t OnStatus(std::int32_t status, const wchar_t* text) override;
};

// A scan ready to run in this process: the fixture engine, copied into its
// own folder (so its call log is this test's alone) and opened on a library
// of the given signatures; the process-status library from the system (or
// from `psapiPath`); the recording wrapper in place of DataScanMemoryW.
class ScanSetup {
 public:
  explicit ScanSetup(const std::vector<std::pair<std::string, std::string>>& signatures = {},
                     const std::string& blockEvent = {}, const std::wstring& psapiPath = {});
  ~ScanSetup();
  ScanSetup(const ScanSetup&) = delete;
  ScanSetup& operator=(const ScanSetup&) = delete;

  bool Ready() const { return ready_; }
  const zqtest::TempFolder& Folder() const { return folder_; }
  // Copies bin\<fixture> to <folder>\<relative> and returns the copy's path.
  std::wstring Place(const std::wstring& fixture, const std::wstring& relative) const;

  // Lists the prefix's processes and runs the pass with RecordingRemediation.
  std::int32_t ScanPrefix();
  // Runs the pass over exactly these ids.
  std::int32_t ScanIds(const std::vector<std::uint32_t>& ids);
  // Runs the pass over the listed ids, as a run does but recording.
  std::int32_t Scan();
  // Lists the prefix's processes into `context`.
  std::uint32_t ListProcesses();

  ScanSettings settings;
  ScanContext context;
  QuarantineStore quarantine;
  RecordingSink sink;
  RecordingRemediation remediation{settings, quarantine};
  // A listing of the tests' own, on the same process-status library.
  ModuleListing listing{perfMonitorModule};

 private:
  zqtest::TempFolder folder_;
  bool ready_ = false;
};

// Folds ASCII letters only, as the pass compares paths.
std::wstring FoldAscii(std::wstring text);
bool SamePath(const std::wstring& a, const std::wstring& b);
// True when `path` lies below `folder`.
bool Below(const std::wstring& path, const std::wstring& folder);

// Engine calls for modules whose path is `path` (ASCII case folded).
std::vector<EngineCall> CallsFor(const std::wstring& path);
// Records of the pass whose files lie below `folder`.
std::vector<DetectionRecord*> RecordsBelow(const ScanContext& context, const std::wstring& folder);
// Position of `processId` in the listed ids; processCount when absent.
std::uint32_t ListPosition(const ScanContext& context, std::uint32_t processId);

// The system folder's kernel32.dll: loaded in every process.
std::wstring SystemKernel32();

}  // namespace scantest
