// The pass acts only on proof: on the file the kernel mapped, whatever the
// process's own loader list names, and on a file only when the file itself
// is infected. Real victims, real files, the real remediation.
#include "Markers.h"
#include "ScanHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace scantest;

namespace {

const std::vector<std::pair<std::string, std::string>> kSignatures = {{"Proof.MarkerA", ZQ_MARKER_A_HEX}};

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

// A victim rewrites its loader entry for an infected DLL to name a clean file
// beside it. The infected file is found, quarantined and deleted; the file
// the forged entry names is not touched; the forgery is recorded.
TEST(Proof, ForgedLoaderNameCannotSteerRemediation) {
  ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring infected = scan.Place(L"marker_a.dll", L"forged\\infected.dll");
  const std::wstring innocent = scan.Place(L"clean.dll", L"forged\\innocent.dll");
  const auto innocentBytes = zqtest::ReadBytes(innocent);
  zqtest::Victim victim({L"--forge-name", innocent, infected});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  // The process's loader list really names the innocent file twice now, or
  // this test would prove nothing.
  ASSERT_TRUE(scan.listing.Open(victim.Pid()));
  int listedInnocent = 0;
  while (scan.listing.Next()) listedInnocent += SamePath(scan.listing.ModulePath(), innocent) ? 1 : 0;
  scan.listing.Release();
  ASSERT_EQ(listedInnocent, 1);

  scan.ScanIds({victim.Pid()});

  const auto records = RecordsBelow(scan.context, scan.Folder().Path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(SamePath(records[0]->filePath, infected));
  EXPECT_EQ(records[0]->outcome, OutcomeDeleted);
  EXPECT_TRUE(victim.Exited(5000));
  EXPECT_FALSE(zqtest::FileExists(infected));
  EXPECT_EQ(zqtest::ReadBytes(innocent), innocentBytes) << "the file the forged entry names is untouched";

  const ScanCoverage& coverage = scan.context.coverage;
  const auto forged =
      std::find_if(coverage.rewrittenLoaderEntries.begin(), coverage.rewrittenLoaderEntries.end(),
                   [&](const RewrittenLoaderEntry& entry) { return SamePath(entry.kernelPath, infected); });
  ASSERT_NE(forged, coverage.rewrittenLoaderEntries.end());
  EXPECT_TRUE(SamePath(forged->loaderPath, innocent));
  EXPECT_EQ(forged->processId, victim.Pid());
}

// A victim writes signature bytes into the image of a clean DLL it loaded.
// The memory is found infected and the process is ended; the file on disk,
// scanned before any file step, is clean and kept, and nothing is
// quarantined.
TEST(Proof, MemoryOnlyInfectionEndsTheProcessAndKeepsTheCleanFile) {
  ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring clean = scan.Place(L"clean.dll", L"patched\\clean.dll");
  const auto cleanBytes = zqtest::ReadBytes(clean);
  zqtest::Victim victim({L"--patch", Wide(ZQ_MARKER_A_HEX), clean});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  scan.ScanIds({victim.Pid()});

  const auto records = RecordsBelow(scan.context, scan.Folder().Path());
  ASSERT_EQ(records.size(), 1u) << "the patched image is found";
  EXPECT_TRUE(SamePath(records[0]->filePath, clean));
  EXPECT_EQ(records[0]->outcome, OutcomeMemoryOnly);
  EXPECT_TRUE(IsCleanedOutcome(records[0]->outcome));
  EXPECT_TRUE(victim.Exited(5000));
  EXPECT_EQ(zqtest::ReadBytes(clean), cleanBytes) << "the clean file stays as it was";
  EXPECT_TRUE(scan.quarantine.names.empty()) << "nothing quarantined";
}
