// A whole run through WyMemScan.dll, driven by the C slot host in a suite
// folder of its own, with the fixture engine looking for two markers.
#include "Markers.h"
#include "RemedyFixture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace remedytest;
using zqtest::FileExists;
using zqtest::TempFolder;
using zqtest::Victim;

// <root>\slot_host.exe + WyMemScan.dll, <root>\zq\kernel\ZQDataScan.dll (the
// fixture engine), <root>\zq\Kernel\zqdata.vlb.
struct Suite {
  TempFolder root;

  explicit Suite(const std::string& library) {
    zqtest::CopyTo(zqtest::BinPath(L"slot_host.exe"), root / L"slot_host.exe");
    zqtest::CopyTo(zqtest::BinPath(L"WyMemScan.dll"), root / L"WyMemScan.dll");
    zqtest::MakeFolders(root / L"zq\\kernel");
    zqtest::CopyTo(zqtest::BinPath(L"fixture_engine.dll"), root / L"zq\\kernel\\ZQDataScan.dll");
    zqtest::WriteText(root / L"zq\\Kernel\\zqdata.vlb", library);
  }

  std::vector<std::string> StatusLines() const {
    const auto result = zqtest::RunProgram(root / L"slot_host.exe", L"");
    std::vector<std::string> lines;
    std::istringstream text(result.output);
    for (std::string line; std::getline(text, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("OnStatus", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
};

// Two infected victims: one's module is deleted, the other's is held open by
// this test without delete sharing, so it is quarantined but stays, and the
// status counts two detections of which one was cleaned.
TEST(RemedyRun, VictimsEndModulesAreQuarantinedAndTheStatusCountsTheUncleaned) {
  TempFolder files;
  const std::wstring gone = files / L"zqr_run_gone.dll";
  const std::wstring held = files / L"zqr_run_held.dll";
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_a.dll"), gone));
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_b.dll"), held));
  const auto goneBytes = zqtest::ReadBytes(gone);
  const auto heldBytes = zqtest::ReadBytes(held);
  Suite suite(zqtest::FixtureLibrary({{"Zqr.Run.A", ZQ_MARKER_A_HEX}, {"Zqr.Run.B", ZQ_MARKER_B_HEX}}));
  Victim first({gone});
  Victim second({held});
  ASSERT_TRUE(first.Started() && second.Started());
  UniqueFile holder = HoldWithoutDeleteSharing(held);
  ASSERT_TRUE(holder);

  EXPECT_EQ(suite.StatusLines(), std::vector<std::string>{"OnStatus 34 2:1 worker"});

  EXPECT_TRUE(first.Exited(0));
  EXPECT_TRUE(second.Exited(0));
  EXPECT_FALSE(FileExists(gone));
  EXPECT_TRUE(FileExists(held));
  EXPECT_EQ(Unscrambled(suite.root / L"virBackup\\zqr_run_gone.dll.mvr"), goneBytes);
  EXPECT_EQ(Unscrambled(suite.root / L"virBackup\\zqr_run_held.dll.mvr"), heldBytes);
}

// Code injected into a victim, with no file behind it: the run ends the
// victim, counts the finding in its status (a run that found only such code
// is not clean) and records it in the run record, not in the log.
TEST(RemedyRun, InjectedCodeEndsItsProcessAndCountsInTheStatus) {
  Suite suite(zqtest::FixtureLibrary({{"Zqr.Run.Injected", ZQ_MARKER_A_HEX}}));
  Victim victim({L"--inject", std::wstring(ZQ_MARKER_A_HEX, ZQ_MARKER_A_HEX + sizeof(ZQ_MARKER_A_HEX) - 1)});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  EXPECT_EQ(suite.StatusLines(), std::vector<std::string>{"OnStatus 34 1:1 worker"});

  EXPECT_TRUE(victim.Exited(0));
  const std::string record = zqtest::ReadText(suite.root / L"log\\memScan.coverage.json");
  EXPECT_NE(record.find("\"kind\": \"injected_code\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"virusName\": \"Zqr.Run.Injected\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"outcome\": \"memory_only\""), std::string::npos) << record;
  const std::string log = zqtest::ReadText(suite.root / L"log\\memScan.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("Zqr.Run.Injected"), std::string::npos) << "every log line names a file";
}

}  // namespace
