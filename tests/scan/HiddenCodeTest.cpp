// The pass on code the loader does not list: injected, mapped by hand, or
// loaded and unlinked from the loader's lists; and signature bytes that are
// only data. Real victims, real files, the real remediation.
#include "Markers.h"
#include "ScanHarness.h"

#include "win/MemoryRegions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace scantest;

namespace {

const std::vector<std::pair<std::string, std::string>> kSignatures = {{"Hidden.MarkerA", ZQ_MARKER_A_HEX}};

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The first address the victim put on its "ready <pid> <hex>..." line.
std::uint64_t Placed(const zqtest::Victim& victim) {
  std::istringstream line(victim.StartOutput());
  std::string word;
  line >> word >> word >> word;
  return std::stoull(word, nullptr, 16);
}

std::vector<const MemoryFinding*> FindingsIn(const ScanContext& context, std::uint32_t processId) {
  std::vector<const MemoryFinding*> found;
  for (const MemoryFinding& finding : context.memoryFindings) {
    if (finding.processId == processId) found.push_back(&finding);
  }
  return found;
}

bool Holds(const MemoryFinding& finding, std::uint64_t address) {
  return address >= finding.base && address < finding.base + finding.size;
}

}  // namespace

// Code without a file, in fresh executable memory or laid out by hand from a
// DLL: one finding of injected code where the victim placed it, the process
// ended, and no file step at all (the DLL it was copied from is untouched).
TEST(HiddenCode, CodeWithoutAFileEndsOnlyTheProcess) {
  ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring source = scan.Place(L"marker_a.dll", L"byhand\\source.dll");
  const auto sourceBytes = zqtest::ReadBytes(source);
  const struct {
    const char* name;
    std::vector<std::wstring> arguments;
  } cases[] = {
      {"injected", {L"--inject", Wide(ZQ_MARKER_A_HEX)}},
      {"mapped by hand", {L"--map-by-hand", source}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zqtest::Victim victim(c.arguments);
    ASSERT_TRUE(victim.Started()) << victim.StartOutput();
    const std::uint64_t placed = Placed(victim);

    scan.ScanIds({victim.Pid()});

    const auto findings = FindingsIn(scan.context, victim.Pid());
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0]->kind, MemoryFindingKind::InjectedCode);
    EXPECT_TRUE(Holds(*findings[0], placed)) << std::hex << findings[0]->base << " " << placed;
    EXPECT_EQ(findings[0]->virusName, L"Hidden.MarkerA");
    EXPECT_NE(findings[0]->protection & (PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE), 0u);
    EXPECT_EQ(findings[0]->record, nullptr);
    EXPECT_EQ(findings[0]->outcome, OutcomeMemoryOnly);
    EXPECT_TRUE(victim.Exited(5000));
    EXPECT_TRUE(scan.context.detections.empty()) << "no file was handed to the file steps";
    EXPECT_EQ(zqtest::ReadBytes(source), sourceBytes);
    EXPECT_EQ(scan.context.coverage.memoryRegions.processesWalked, 1u);
    EXPECT_GE(scan.context.coverage.memoryRegions.extentsScanned, 1u);
  }
}

// An infected DLL loaded and then unlinked from the loader's lists: found as
// a hidden module of its mapped file, which is confirmed infected on disk,
// then quarantined and deleted; the process is ended.
TEST(HiddenCode, UnlinkedModuleGoesThroughTheConfirmedFileSteps) {
  ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring infected = scan.Place(L"marker_a.dll", L"unlinked\\hidden.dll");
  zqtest::Victim victim({L"--unlink", infected});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  scan.ScanIds({victim.Pid()});

  const auto findings = FindingsIn(scan.context, victim.Pid());
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0]->kind, MemoryFindingKind::HiddenModule);
  EXPECT_EQ(findings[0]->base, Placed(victim));
  EXPECT_TRUE(SamePath(findings[0]->mappedPath, infected));
  const auto records = RecordsBelow(scan.context, scan.Folder().Path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(findings[0]->record, records[0]);
  EXPECT_EQ(records[0]->outcome, OutcomeDeleted);
  EXPECT_EQ(findings[0]->outcome, OutcomeDeleted);
  EXPECT_FALSE(records[0]->quarantineCopy.empty());
  EXPECT_FALSE(zqtest::FileExists(infected));
  EXPECT_TRUE(victim.Exited(5000));
}

// Signature bytes held only as data, in a 64 MiB heap block, are no
// detection: the process is walked, its data counted, and left running.
TEST(HiddenCode, SignatureBytesAsHeapDataAreNoFinding) {
  ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  zqtest::Victim victim({L"--heap", Wide(ZQ_MARKER_A_HEX), L"64"});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  scan.ScanIds({victim.Pid()});

  EXPECT_TRUE(FindingsIn(scan.context, victim.Pid()).empty());
  EXPECT_TRUE(scan.context.detections.empty());
  EXPECT_FALSE(victim.Exited(0));
  const RegionCoverage& regions = scan.context.coverage.memoryRegions;
  EXPECT_EQ(regions.processesWalked, 1u);
  EXPECT_GE(regions.bytes[static_cast<std::size_t>(RegionKind::Other)], std::uint64_t{64} << 20);
}
