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
// rounds after the tenth must leave the memory the host holds (its private
// bytes less its heaps' free space) where it was (the first rounds may still
// grow the heaps to their working size), within 1 MiB over ninety rounds: a
// leak of 12 KB a round shows.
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
  // Memory held: private bytes less what the heaps keep free. A heap whose
  // free space a small block splits grows by a large block's size in a
  // round that loses nothing, which private bytes alone would take for a leak.
  std::vector<long long> held, privateBytes;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string prefix = "Memory " + std::to_string(round) + " engine gone private ";
    const std::string& line = memory[round - 1];
    ASSERT_TRUE(StartsWith(line, prefix)) << line;
    const std::size_t free = line.find(" heapfree ");
    ASSERT_NE(free, std::string::npos) << line;
    privateBytes.push_back(std::stoll(line.substr(prefix.size())));
    held.push_back(privateBytes.back() - std::stoll(line.substr(free + 10)));
  }
  // The lowest of ten rounds on each side: a round measured while Windows
  // (or Wine, on a loaded machine) still holds the stack of a thread that has
  // just left reads up to a few MB high, once; what a round leaks raises
  // every later round, the lowest too.
  const long long early = *std::min_element(held.begin() + 9, held.begin() + 19);
  const long long late = *std::min_element(held.end() - 10, held.end());
  std::string series, privateSeries;
  for (const long long bytes : held) series += " " + std::to_string(bytes / 1024);
  for (const long long bytes : privateBytes) privateSeries += " " + std::to_string(bytes / 1024);
  EXPECT_LT(std::llabs(late - early), kBound)
      << "KiB held after each round:" << series << "\n"
      << "private KiB of each round:" << privateSeries << "\n"
      << "lowest held of rounds 10-19: " << early << ", of rounds " << kRounds - 9 << "-" << kRounds << ": " << late;
}

}  // namespace
