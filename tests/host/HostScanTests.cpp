// Whole runs of ZqScan.exe on a suite folder in a temp folder, with demo
// victims running in the prefix: a clean run, and runs where one victim
// loads a copy of the demo DLL that carries the anti-virus test string.
#include "HostTestSupport.h"

#include "ExitCodes.h"

#include <gtest/gtest.h>

namespace {

bool SamePath(const std::string& a, const std::wstring& b) {
  const std::string expected = hosttest::Utf8(b);
  return a.size() == expected.size() &&
         ::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()), expected.data(),
                          static_cast<int>(expected.size())) == CSTR_EQUAL;
}

class HostScanTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hosttest::LayOutSuite(suite_)); }

  // A victim that loads its own copy of the demo DLL, so that remediation
  // deletes the copy and never the build's file.
  std::unique_ptr<zqtest::Victim> StartInfectedVictim() {
    EXPECT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"ZqEicarDemo.dll"), infectedDll_));
    auto victim = std::make_unique<zqtest::Victim>(std::vector<std::wstring>{infectedDll_}, victimExe_);
    EXPECT_TRUE(victim->Started()) << victim->StartOutput();
    return victim;
  }
  std::unique_ptr<zqtest::Victim> StartCleanVictim() {
    auto victim = std::make_unique<zqtest::Victim>(std::vector<std::wstring>{}, victimExe_);
    EXPECT_TRUE(victim->Started()) << victim->StartOutput();
    return victim;
  }

  zqtest::TempFolder suite_;
  zqtest::TempFolder victimFolder_;
  zqtest::TempFolder work_;
  const std::wstring victimExe_ = zqtest::BinPath(L"ZqDemoVictim.exe");
  const std::wstring infectedDll_ = victimFolder_ / L"ZqEicarDemo.dll";
  const std::wstring quarantine_ = suite_ / L"virBackup\\ZqEicarDemo.dll.mvr";
};

TEST_F(HostScanTest, CleanRunExitsZeroAndLeavesProcessesAlone) {
  auto victim = StartCleanVictim();
  const auto run = hosttest::RunHost(suite_.Path(), L"--json");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitClean)) << run.out << run.err;
  const auto json = hosttest::ParseJson(run.out);
  ASSERT_TRUE(json.has_value()) << run.out;
  EXPECT_EQ((*json)["status"].string, "clean");
  EXPECT_EQ((*json)["statusCode"].number, 18);
  EXPECT_GE((*json)["processes"].number, 2) << "at least the host and the victim";
  EXPECT_EQ((*json)["processesReached"].number, (*json)["processes"].number);
  EXPECT_FALSE((*json)["stopped"].boolean);
  EXPECT_EQ((*json)["found"].number, 0);
  EXPECT_TRUE((*json)["detections"].array.empty());
  EXPECT_TRUE((*json)["logRead"].boolean) << "the log must be complete when the host ends";
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_FALSE(victim->Exited());
}

TEST_F(HostScanTest, DetectionIsCleanedReportedInJsonAndRestorable) {
  auto infected = StartInfectedVictim();
  auto bystander = StartCleanVictim();
  const auto run = hosttest::RunHost(suite_.Path(), L"--json");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitAllCleaned)) << run.out << run.err;
  const auto json = hosttest::ParseJson(run.out);
  ASSERT_TRUE(json.has_value()) << run.out;
  EXPECT_EQ((*json)["status"].string, "threats_found");
  EXPECT_EQ((*json)["statusText"].string, "1:1");
  EXPECT_EQ((*json)["found"].number, 1);
  EXPECT_EQ((*json)["cleaned"].number, 1);
  const auto& detections = (*json)["detections"].array;
  ASSERT_EQ(detections.size(), 1u) << run.out;
  EXPECT_EQ(detections[0]["virusName"].string, "Eicar-Test-Signature");
  EXPECT_TRUE(SamePath(detections[0]["path"].string, infectedDll_)) << detections[0]["path"].string;
  EXPECT_TRUE(detections[0]["cleaned"].boolean);

  EXPECT_TRUE(infected->Exited(10000)) << "the infected victim is terminated";
  EXPECT_FALSE(bystander->Exited());
  EXPECT_FALSE(zqtest::FileExists(infectedDll_));
  ASSERT_TRUE(zqtest::FileExists(quarantine_));

  // Back from quarantine, byte for byte.
  const std::wstring restored = work_ / L"restored.dll";
  const auto restore = hosttest::RunHost(suite_.Path(), L"restore \"" + quarantine_ + L"\" \"" + restored + L"\"");
  EXPECT_EQ(restore.exitCode, static_cast<DWORD>(ExitClean)) << restore.err;
  EXPECT_EQ(zqtest::ReadBytes(restored), zqtest::ReadBytes(zqtest::BinPath(L"ZqEicarDemo.dll")));
  const auto again = hosttest::RunHost(suite_.Path(), L"restore \"" + quarantine_ + L"\" \"" + restored + L"\"");
  EXPECT_EQ(again.exitCode, static_cast<DWORD>(ExitFailure)) << "an existing file is not overwritten";
}

TEST_F(HostScanTest, SummaryShowsTheStatusAndTheLogInUtf8WhenRedirected) {
  auto infected = StartInfectedVictim();
  const auto run = hosttest::RunHost(suite_.Path(), L"");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitAllCleaned)) << run.out << run.err;
  const auto lines = hosttest::Lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("Result: threats found 1:1", 0), 0u) << run.out;
  EXPECT_EQ(run.out.find("\r["), std::string::npos) << "no progress bar when redirected";
  // The log's GBK texts arrive as UTF-8, with the detection's name.
  EXPECT_NE(run.out.find(hosttest::Utf8(L"病毒名：Eicar-Test-Signature")), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(hosttest::Utf8(L"处理结果：清理成功")), std::string::npos) << run.out;
}

}  // namespace
