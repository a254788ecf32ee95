// The plug-in loaded and unloaded again and again by one long-lived host,
// with the suite's own engine: what each round leaves behind.
#include "SuiteLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// A long-lived host loads the plug-in, runs a whole scan with the suite's
// engine on a compiled library and unloads it, a hundred times. Each run's
// scanner holds several MB of signature database: a run that left it open,
// or left the engine loaded, would grow the host by that much per round. The
// rounds after the tenth must leave the host's private bytes where they were
// (the first rounds may still grow the heaps to their working size), within
// 1 MiB over ninety rounds: a leak of 12 KB a round shows.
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
  // The lowest of ten rounds on each side: a round measured while Windows
  // (or Wine, on a loaded machine) still holds the stack of a thread that has
  // just left reads up to a few MB high, once; what a round leaks raises
  // every later round, the lowest too.
  const long long early = *std::min_element(privateBytes.begin() + 9, privateBytes.begin() + 19);
  const long long late = *std::min_element(privateBytes.end() - 10, privateBytes.end());
  std::string series;
  for (const long long bytes : privateBytes) series += " " + std::to_string(bytes / 1024);
  EXPECT_LT(std::llabs(late - early), kBound) << "private KiB of each round:" << series << "\n"
                                              << "lowest private bytes of rounds 10-19: " << early << ", of rounds "
                                              << kRounds - 9 << "-" << kRounds << ": " << late;
}

}  // namespace
