// On a 32-bit Windows (the 32-bit prefix) the pass never starts the
// companion, even when one is installed: every process is the plug-in's own
// to read.
#include "Markers.h"
#include "ScanHarness.h"

#include <gtest/gtest.h>

namespace {

const std::vector<std::pair<std::string, std::string>> kSignatures = {{"Marker.A", ZQ_MARKER_A_HEX}};

// Records the path of each infected module the pass hands over.
class RecordOnly final : public RemediationStep {
 public:
  void Remediate(const InfectedModule& module) noexcept override {
    try {
      paths.push_back(module.path);
    } catch (...) {
    }
  }
  void RemediateMemory(const InfectedMemory&) noexcept override {}
  std::vector<std::wstring> paths;
};

}  // namespace

TEST(CompanionWithoutWow64Test, PassNeverStartsTheCompanion) {
  BOOL wow64 = TRUE;
  ASSERT_TRUE(::IsWow64Process(::GetCurrentProcess(), &wow64));
  if (wow64) GTEST_SKIP() << "needs a 32-bit Windows (WINEARCH=win32 prefix)";
  scantest::ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  scan.settings.companionPath = scan.Place(L"x64\\ZqCompanion64.exe", L"ZqCompanion64.exe");
  ASSERT_FALSE(scan.settings.companionPath.empty());
  const std::wstring infected = scan.Place(L"marker_a.dll", L"infected.dll");
  zqtest::Victim victim({infected});
  ASSERT_TRUE(victim.Started());

  scan.context.processIds.fill(0);
  scan.context.processIds[0] = victim.Pid();
  scan.context.processCount = 1;
  RecordOnly remediation;
  ASSERT_TRUE(ScanProcesses(scan.settings, scan.context,
                            {dataScanModule.DataScanMemoryW, perfMonitorModule, remediation, nullptr}));

  const CompanionPassRecord& record = scan.context.companion;
  EXPECT_FALSE(record.underWow64);
  EXPECT_FALSE(record.started);
  EXPECT_TRUE(record.scanned.empty());
  EXPECT_TRUE(record.notScanned.empty());
  EXPECT_EQ(record.stats.bytesMoved, 0u);
  ASSERT_EQ(remediation.paths.size(), 1u);
  EXPECT_TRUE(scantest::SamePath(remediation.paths[0], infected));
}
