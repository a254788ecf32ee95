// The plug-in loaded and unloaded again and again by one long-lived host,
// with the suite's own engine: what each round leaves behind.
#include "SuiteLayout.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A long-lived host loads the plug-in, runs a whole scan with the suite's
// engine on a compiled library and unloads it, a hundred times. Each run's
// scanner holds several MB of signature database: a run that left it open,
// or left the engine loaded, would grow the host by that much per round. The
// rounds after the tenth must leave the host's private bytes where they were
// (the first rounds may still grow the heaps to their working size).
TEST(Unload, HundredRoundsWithTheSuiteEngineLeaveTheHostsMemoryFlatAndTheEngineUnloaded) {
  constexpr int kRounds = 100;
  constexpr long long kBound = 1 << 20;
  SuiteLayout suite(L"ZQDataScan.dll");
  ASSERT_TRUE(suite.UseLibraryFile(L"module_run.vlb"));
  const Lines lines = suite.Run(L"--unload-after-status " + std::to_wstring(kRounds), 500000);

  std::string all;
  for (const auto& line : lines) all += line + "\n";
  ASSERT_TRUE(Matching(lines, "error").empty()) << all;
  EXPECT_EQ(Matching(lines, "Unloaded " + std::to_string(kRounds) + " "),
            Lines{"Unloaded " + std::to_string(kRounds) + " gone"});
  const Lines memory = Matching(lines, "Memory ");
  ASSERT_EQ(memory.size(), static_cast<size_t>(kRounds)) << all;
  std::vector<long long> privateBytes;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string prefix = "Memory " + std::to_string(round) + " engine gone private ";
    ASSERT_TRUE(StartsWith(memory[round - 1], prefix)) << memory[round - 1];
    privateBytes.push_back(std::stoll(memory[round - 1].substr(prefix.size())));
  }
  const long long tenth = privateBytes[9], last = privateBytes.back();
  EXPECT_LT(std::llabs(last - tenth), kBound)
      << "private bytes after round 10: " << tenth << ", after round " << kRounds << ": " << last;
}

}  // namespace
