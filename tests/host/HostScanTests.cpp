// Whole runs of ZqScan.exe on a suite folder in a temp folder, with demo
// victims running in the prefix: a clean run, and runs where one victim
// loads a copy of the demo DLL that carries the anti-virus test string.
#include "HostTestSupport.h"

#include "ExitCodes.h"
#include "Markers.h"

#include <gtest/gtest.h>

namespace {

using hosttest::Json;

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
  EXPECT_EQ(hosttest::ValidateJson(*json, *hosttest::HostResultSchema()), std::vector<std::string>{});
  EXPECT_EQ((*json)["status"].string, "clean");
  EXPECT_EQ((*json)["statusCode"].number, 18);
  EXPECT_GE((*json)["processes"]["listed"].number, 2) << "at least the host and the victim";
  EXPECT_EQ((*json)["processes"]["reached"].number, (*json)["processes"]["listed"].number);
  EXPECT_EQ((*json)["signatures"]["count"].number, 5) << "the demo set";
  EXPECT_FALSE((*json)["stopped"].boolean);
  EXPECT_EQ((*json)["found"].number, 0);
  EXPECT_TRUE((*json)["detections"].array.empty());
  EXPECT_TRUE((*json)["logRead"].boolean) << "the log must be complete when the host ends";
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_FALSE(victim->Exited());
}

TEST_F(HostScanTest, DetectionIsCleanedReportedInJsonAndRestorableByName) {
  auto infected = StartInfectedVictim();
  auto bystander = StartCleanVictim();
  const auto run = hosttest::RunHost(suite_.Path(), L"--json");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitAllCleaned)) << run.out << run.err;
  const auto json = hosttest::ParseJson(run.out);
  ASSERT_TRUE(json.has_value()) << run.out;
  EXPECT_EQ(hosttest::ValidateJson(*json, *hosttest::HostResultSchema()), std::vector<std::string>{});
  EXPECT_EQ((*json)["status"].string, "threats_found");
  EXPECT_EQ((*json)["statusText"].string, "1:1");
  EXPECT_EQ((*json)["found"].number, 1);
  EXPECT_EQ((*json)["cleaned"].number, 1);
  EXPECT_EQ((*json)["infectedProcesses"].number, 1);
  const auto& detections = (*json)["detections"].array;
  ASSERT_EQ(detections.size(), 1u) << run.out;
  EXPECT_EQ(detections[0]["virusName"].string, "Eicar-Test-Signature");
  EXPECT_TRUE(SamePath(detections[0]["path"].string, infectedDll_)) << detections[0]["path"].string;
  EXPECT_TRUE(detections[0]["cleaned"].boolean);
  EXPECT_EQ(detections[0]["outcome"].string, "quarantined_and_deleted");
  EXPECT_EQ(detections[0]["quarantineCopy"].string, "ZqEicarDemo.dll.mvr");
  const auto& processes = detections[0]["processes"].array;
  ASSERT_EQ(processes.size(), 1u) << run.out;
  EXPECT_EQ(processes[0]["pid"].number, infected->Pid());
  EXPECT_EQ(processes[0]["name"].string, "ZqDemoVictim.exe");

  EXPECT_TRUE(infected->Exited(10000)) << "the infected victim is terminated";
  EXPECT_FALSE(bystander->Exited());
  EXPECT_FALSE(zqtest::FileExists(infectedDll_));
  ASSERT_TRUE(zqtest::FileExists(quarantine_));

  // Back from quarantine by its name alone, to where it was, checked against
  // the index line the plug-in wrote.
  const auto restore = hosttest::RunHost(suite_.Path(), L"restore ZqEicarDemo.dll.mvr", work_.Path());
  EXPECT_EQ(restore.exitCode, static_cast<DWORD>(ExitClean)) << restore.err;
  EXPECT_NE(restore.out.find("SHA-256 match"), std::string::npos) << restore.out;
  EXPECT_EQ(zqtest::ReadBytes(infectedDll_), zqtest::ReadBytes(zqtest::BinPath(L"ZqEicarDemo.dll")));
  const auto again = hosttest::RunHost(suite_.Path(), L"restore ZqEicarDemo.dll.mvr", work_.Path());
  EXPECT_EQ(again.exitCode, static_cast<DWORD>(ExitFailure)) << "an existing file is not overwritten";
}

TEST_F(HostScanTest, SummaryNamesTheProcessAndTheCopyAndShowsTheLogWhenVerbose) {
  auto infected = StartInfectedVictim();
  const auto run = hosttest::RunHost(suite_.Path(), L"--verbose");
  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitAllCleaned)) << run.out << run.err;
  const auto lines = hosttest::Lines(run.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("Result: threats found: 1 infected file in 1 process; 1 cleaned, 0 left", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("found in process " + std::to_string(infected->Pid()) + " (ZqDemoVictim.exe)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("quarantined, then deleted; copy "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Signatures: 5"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\r["), std::string::npos) << "no progress bar when redirected";
  // The log's GBK texts arrive as UTF-8, with the detection's name.
  EXPECT_NE(run.out.find(hosttest::Utf8(L"病毒名：Eicar-Test-Signature")), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(hosttest::Utf8(L"处理结果：清理成功")), std::string::npos) << run.out;
}

// A run stopped by --stop-after. Normally the pass reaches the marker within
// the second: the fixture engine then waits inside the detection until the
// host has said that it asked for the stop, so the stop lands in the middle
// of the pass. On a slow machine the stop may come before the marker; the
// run is stopped all the same, only without the detection.
TEST_F(HostScanTest, StoppedRunIsReportedAsStoppedWithItsOwnExitCode) {
  zqtest::TempFolder suite;
  ASSERT_TRUE(hosttest::LayOutSuite(suite, {.engineFile = L"fixture_engine.dll"}));
  const std::string block = "zqhoststop-" + std::to_string(::GetCurrentProcessId());
  UniqueHandle hit(::CreateEventA(nullptr, TRUE, FALSE, (block + "-hit").c_str()));
  UniqueHandle go(::CreateEventA(nullptr, TRUE, FALSE, (block + "-go").c_str()));
  ASSERT_TRUE(hit && go);
  ASSERT_TRUE(zqtest::WriteText(suite / L"zq\\Kernel\\zqdata.vlb",
                                zqtest::FixtureLibrary({{"Marker.A", ZQ_MARKER_A_HEX}}, block)));
  const std::wstring marker = victimFolder_ / L"marker_a.dll";
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_a.dll"), marker));
  zqtest::Victim victim({marker});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  hosttest::BackgroundHost host(suite.Path(), L"--json --stop-after 1");
  ASSERT_TRUE(host.Started());
  const HANDLE either[] = {hit.get(), host.Process()};
  const DWORD first = ::WaitForMultipleObjects(2, either, FALSE, 60000);
  ASSERT_TRUE(first == WAIT_OBJECT_0 || first == WAIT_OBJECT_0 + 1) << "neither a detection nor the end in 60 s";
  const bool reachedMarker = first == WAIT_OBJECT_0;
  if (reachedMarker) EXPECT_TRUE(host.WaitForErrorText("(--stop-after): stopping"));
  ::SetEvent(go.get());
  const hosttest::HostRun run = host.Finish();

  EXPECT_EQ(run.exitCode, static_cast<DWORD>(ExitStopped)) << run.out << run.err;
  const auto json = hosttest::ParseJson(run.out);
  ASSERT_TRUE(json.has_value()) << run.out;
  EXPECT_EQ(hosttest::ValidateJson(*json, *hosttest::HostResultSchema()), std::vector<std::string>{});
  EXPECT_EQ((*json)["status"].string, "stopped");
  EXPECT_EQ((*json)["exitCode"].number, ExitStopped);
  EXPECT_TRUE((*json)["stopped"].boolean);
  EXPECT_EQ((*json)["stoppedBy"].string, "stop-after");
  const Json& processes = (*json)["processes"];
  EXPECT_LE(processes["reached"].number, processes["listed"].number);
  EXPECT_EQ(processes["notReached"].number, processes["listed"].number - processes["reached"].number);
  if (reachedMarker) {
    EXPECT_GE(processes["reached"].number, 1);
    EXPECT_EQ((*json)["found"].number, 1) << "what was found before the stop is still reported";
  } else {
    EXPECT_EQ((*json)["found"].number, 0) << "stopped before the marker";
  }
  EXPECT_EQ((*json)["signatures"]["count"].kind, Json::Kind::Null) << "the fixture engine cannot count";
}

}  // namespace
