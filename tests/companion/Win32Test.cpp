// On a 32-bit Windows (the 32-bit prefix) the pass never starts the
// companion, even when one is installed: every process is the plug-in's own
// to read.
#include "Markers.h"
#include "ScanHarness.h"

#include <gtest/gtest.h>

namespace {

const std::vector<std::pair<std::string, std::string>> kSignatures = {{"Marker.A", ZQ_MARKER_A_HEX}};

std::vector<std::wstring> remediated;

std::int32_t RecordOnly(DetectionRecord*, ScanContext& context) noexcept {
  remediated.push_back(context.currentModulePath);
  return 0;
}

}  // namespace

TEST(CompanionWithoutWow64Test, PassNeverStartsTheCompanion) {
  BOOL wow64 = TRUE;
  ASSERT_TRUE(::IsWow64Process(::GetCurrentProcess(), &wow64));
  if (wow64) GTEST_SKIP() << "needs a 32-bit Windows (WINEARCH=win32 prefix)";
  scantest::ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  scan.context.companionPath = scan.Place(L"x64\\ZqCompanion64.exe", L"ZqCompanion64.exe");
  ASSERT_FALSE(scan.context.companionPath.empty());
  const std::wstring infected = scan.Place(L"marker_a.dll", L"infected.dll");
  zqtest::Victim victim({infected});
  ASSERT_TRUE(victim.Started());

  scan.context.processIds.fill(0);
  scan.context.processIds[0] = victim.Pid();
  scan.context.processCount = 1;
  ASSERT_EQ(ScanProcesses(scan.context, &RecordOnly), 1);

  const CompanionPassRecord& record = scan.context.companion;
  EXPECT_FALSE(record.underWow64);
  EXPECT_FALSE(record.started);
  EXPECT_TRUE(record.scanned.empty());
  EXPECT_TRUE(record.notScanned.empty());
  EXPECT_EQ(record.stats.bytesMoved, 0u);
  ASSERT_EQ(remediated.size(), 1u);
  EXPECT_TRUE(scantest::SamePath(remediated[0], infected));
}
