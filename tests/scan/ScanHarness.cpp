/*
 * RecordingScan replaces the engine's DataScanMemoryW so that each scan the pass makes through
 * ScanCallback is logged in EngineCalls. The beforeScan and afterScan hooks run around each logged
 * scan, and CountingCallback counts its named detection reports. ScanSetup copies the engine into
 * the test folder, writes the signature library, loads the engine and process-status library, and
 * only then swaps in the wrapper. RecordingRemediation logs each call before running the real
 * remediation. The path helpers compare paths after folding ASCII letters only.
 */
#include "ScanHarness.h"

#include "remedy/Remediation.h"
#include "scan/ProcessList.h"
#include "scan/ScanCallback.h"

#include <algorithm>

namespace scantest {

std::function<void(const EngineCall&)> beforeScan;
std::function<void(const EngineCall&)> afterScan;

namespace {

// State shared by RecordingScan and CountingCallback for the scan under way: the engine entry it
// forwards to, the pass's own callback, and the report count for that one call.
DataScanMemoryWFn realScan = nullptr;
ZqScanCallback passCallback = nullptr;
int reportsInCall = 0;

std::int32_t __stdcall CountingCallback(std::int32_t kind, const wchar_t* name, void* context) {
  // Only named detection reports are counted; every kind is still forwarded unchanged to the
  // pass's callback.
  if (kind == ZqReportDetection && name != nullptr) ++reportsInCall;
  return passCallback(kind, name, context);
}

std::int32_t __stdcall RecordingScan(ZqScannerHandle scanner, const void* data, std::uint32_t size,
                                     ZqScanCallback callback, void* contextPointer) {
  // Only the pass's own calls carry a ModuleScan; the confirmation of a
  // file before remediation goes straight to the engine.
  if (callback != &ScanCallback) return realScan(scanner, data, size, callback, contextPointer);
  // The cast holds only because the check above leaves just the pass's ScanCallback calls, whose
  // context is a ModuleScan.
  const auto& scan = *static_cast<const ModuleScan*>(contextPointer);
  // reports starts at 0 and is filled in from reportsInCall once the engine returns.
  EngineCalls().push_back({scan.processId, scan.path, data, size, 0});
  if (beforeScan) beforeScan(EngineCalls().back());
  passCallback = callback;
  reportsInCall = 0;
  // The engine is handed CountingCallback rather than the pass's callback, so reports are counted
  // on their way through.
  const std::int32_t result = realScan(scanner, data, size, &CountingCallback, contextPointer);
  EngineCalls().back().reports = reportsInCall;
  if (afterScan) afterScan(EngineCalls().back());
  return result;
}

}  // namespace

std::vector<EngineCall>& EngineCalls() {
  static std::vector<EngineCall> calls;
  return calls;
}

std::vector<RemediationCall>& RemediationCalls() {
  static std::vector<RemediationCall> calls;
  return calls;
}

void RecordingRemediation::Remediate(const InfectedModule& module) noexcept {
  // Remediate is noexcept, so a failed push_back is swallowed and remediation still runs,
  // unrecorded.
  try {
    RemediationCalls().push_back({module.processId, module.record, module.path});
  } catch (...) {
  }
  const TerminationTarget target{module.processId, module.path, module.scannedProcess, settings_.systemFolder,
                                 settings_.windowsFolder};
  RemediateDetection(module.record, target, quarantine_, {settings_.scanner, dataScanModule.DataScanMemoryW});
}

void RecordingRemediation::RemediateMemory(const InfectedMemory& memory) noexcept {
  const TerminationTarget target{memory.finding.processId, memory.processImage, memory.scannedProcess,
                                 settings_.systemFolder, settings_.windowsFolder};
  RemediateMemoryFinding(memory.finding, target);
}

std::int32_t RecordingSink::OnBegin(std::int32_t total) {
  begins.push_back(total);
  return 0;
}

std::int32_t RecordingSink::OnProgress(std::int32_t position) {
  progress.push_back(position);
  return 0;
}

std::int32_t RecordingSink::OnStatus(std::int32_t status, const wchar_t* text) {
  statuses.push_back(status);
  // A null text is stored as "(null)" so texts stays index-aligned with statuses.
  texts.push_back(text ? text : L"(null)");
  return 0;
}

ScanSetup::ScanSetup(const std::vector<std::pair<std::string, std::string>>& signatures, const std::string& blockEvent,
                     const std::wstring& psapiPath) {
  // The logs and hooks are process-wide statics that outlive each setup, so each setup starts them
  // empty.
  EngineCalls().clear();
  RemediationCalls().clear();
  beforeScan = nullptr;
  afterScan = nullptr;
  const std::wstring engine = Place(L"fixture_engine.dll", L"engine\\ZQDataScan.dll");
  const std::wstring library = folder_ / L"engine\\zqdata.vlb";
  // Every early return leaves ready_ false, so tests stop at ASSERT_TRUE(Ready()).
  if (engine.empty() || !zqtest::WriteText(library, zqtest::FixtureLibrary(signatures, blockEvent))) return;
  if (!dataScanModule.Load(engine.c_str()) || dataScanModule.DataScanMemoryW == nullptr) return;
  settings.scanner = dataScanModule.DataScanNewW(library.c_str());
  if (!perfMonitorModule.Load(psapiPath.empty() ? nullptr : psapiPath.c_str())) return;
  realScan = dataScanModule.DataScanMemoryW;
  // Runs of the module object in this process scan through the same wrapper.
  dataScanModule.DataScanMemoryW = &RecordingScan;
  // Ready needs a nonzero scanner handle as well as loaded modules.
  ready_ = settings.scanner != 0;
}

ScanSetup::~ScanSetup() {
  beforeScan = nullptr;
  afterScan = nullptr;
  // The scanner is deleted before Unload, because the delete function lives in the engine module.
  if (settings.scanner != 0 && dataScanModule.DataScanDelete) dataScanModule.DataScanDelete(settings.scanner);
  dataScanModule.Unload();
  listing.Release();
  perfMonitorModule.Unload();
}

std::wstring ScanSetup::Place(const std::wstring& fixture, const std::wstring& relative) const {
  const std::wstring path = folder_ / relative;
  return zqtest::CopyTo(zqtest::BinPath(fixture), path) ? path : std::wstring();
}

std::int32_t ScanSetup::Scan() {
  return ScanProcesses(settings, context, {dataScanModule.DataScanMemoryW, perfMonitorModule, remediation, &sink});
}

std::uint32_t ScanSetup::ListProcesses() { return ListProcessIds(context, perfMonitorModule); }

std::int32_t ScanSetup::ScanPrefix() {
  ListProcesses();
  return Scan();
}

std::int32_t ScanSetup::ScanIds(const std::vector<std::uint32_t>& ids) {
  context.processIds.fill(0);
  // fill(0) clears ids left by an earlier listing beyond the new count.
  std::copy(ids.begin(), ids.end(), context.processIds.begin());
  context.processCount = static_cast<std::uint32_t>(ids.size());
  return Scan();
}

std::wstring FoldAscii(std::wstring text) {
  for (auto& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

bool SamePath(const std::wstring& a, const std::wstring& b) { return FoldAscii(a) == FoldAscii(b); }

bool Below(const std::wstring& path, const std::wstring& folder) {
  // For path "C:\T\a.dll" and folder "c:\t", the size is 10 > 4, the 4-character prefix folds
  // equal and the character at index 4 is '\', so the result is true. "C:\Tx\a" fails on the 'x'.
  return path.size() > folder.size() && SamePath(path.substr(0, folder.size()), folder) && path[folder.size()] == L'\\';
}

std::vector<EngineCall> CallsFor(const std::wstring& path) {
  std::vector<EngineCall> found;
  for (const auto& call : EngineCalls()) {
    if (SamePath(call.modulePath, path)) found.push_back(call);
  }
  return found;
}

std::vector<DetectionRecord*> RecordsBelow(const ScanContext& context, const std::wstring& folder) {
  std::vector<DetectionRecord*> found;
  for (const auto& record : context.detections) {
    if (Below(record->filePath, folder)) found.push_back(record.get());
  }
  return found;
}

std::uint32_t ListPosition(const ScanContext& context, std::uint32_t processId) {
  for (std::uint32_t i = 0; i < context.processCount; ++i) {
    if (context.processIds[i] == processId) return i;
  }
  // processCount serves as the not-found value, so it sorts after every listed position in
  // FirstListed.
  return context.processCount;
}

std::wstring SystemKernel32() {
  wchar_t folder[MAX_PATH] = {};
  ::GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder) + L"\\kernel32.dll";
}

}  // namespace scantest
