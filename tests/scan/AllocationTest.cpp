// The pass when memory runs out at the worst moments. This program replaces
// operator new, which the plug-in's code linked into it uses as well, and
// makes chosen allocations fail while the pass runs; the fixture engine is a
// DLL with its own allocator and is not affected.
#include "Markers.h"
#include "ScanHarness.h"

#include "scan/ProcessList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

using namespace scantest;

namespace {

std::atomic<bool> failEvery{false};    // every allocation fails
std::atomic<int> failNextCount{0};     // the next N allocations fail
std::atomic<std::size_t> failSize{0};  // the next allocation of this size fails

bool ShouldFail(std::size_t size) {
  if (failEvery.load()) return true;
  if (failNextCount.load() > 0) {
    --failNextCount;
    return true;
  }
  std::size_t expected = size;
  return size != 0 && failSize.compare_exchange_strong(expected, 0);
}

}  // namespace

void* operator new(std::size_t size) {
  if (ShouldFail(size)) throw std::bad_alloc();
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

const std::vector<std::pair<std::string, std::string>> kSignatures = {{"Alloc.MarkerA", ZQ_MARKER_A_HEX}};

std::vector<std::uint32_t> ListedOrder(const ScanContext& context, std::uint32_t a, std::uint32_t b) {
  return ListPosition(context, a) < ListPosition(context, b) ? std::vector<std::uint32_t>{a, b}
                                                             : std::vector<std::uint32_t>{b, a};
}

}  // namespace

// No memory for the record while the engine reports: the report is lost in
// the first process, but the module is not taken for clean, so the second
// process that loads it has it scanned, recorded and remediated.
TEST(Allocation, LostRecordLeavesTheModuleToBeScannedAgain) {
  ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring infected = scan.Place(L"marker_a.dll", L"lost_record.dll");
  zqtest::Victim one({infected});
  zqtest::Victim two({infected});
  ASSERT_TRUE(one.Started() && two.Started());
  bool armed = false;
  beforeScan = [&](const EngineCall& call) {
    if (!armed && SamePath(call.modulePath, infected)) failEvery = armed = true;
  };
  afterScan = [&](const EngineCall&) { failEvery = false; };

  EXPECT_EQ(scan.ScanPrefix(), 1);
  beforeScan = afterScan = nullptr;

  const auto order = ListedOrder(scan.context, one.Pid(), two.Pid());
  const auto scans = CallsFor(infected);
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[0].processId, order[0]);
  EXPECT_EQ(scans[1].processId, order[1]);
  const auto records = RecordsBelow(scan.context, scan.Folder().Path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->processId, order[1]);
  ASSERT_EQ(RemediationCalls().size(), 1u);
  EXPECT_EQ(RemediationCalls()[0].processId, order[1]);
}

// The clean list cannot grow once: that module is scanned again in the next
// process (and remembered there); nothing else changes.
TEST(Allocation, CleanListThatCannotGrowCostsOneMoreScan) {
  ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring clean = scan.Place(L"clean.dll", L"not_remembered.dll");
  zqtest::Victim one({clean}), two({clean}), three({clean});
  ASSERT_TRUE(one.Started() && two.Started() && three.Started());
  afterScan = [&](const EngineCall& call) {
    if (CallsFor(clean).size() == 1 && SamePath(call.modulePath, clean)) failNextCount = 1;
  };

  EXPECT_EQ(scan.ScanPrefix(), 1);
  afterScan = nullptr;

  EXPECT_EQ(CallsFor(clean).size(), 2u);
  EXPECT_EQ(CallsFor(SystemKernel32()).size(), 1u);
  EXPECT_EQ(scan.sink.progress.size(), scan.context.processCount);
}

// No memory for a module's path: that module is skipped in this process and
// the pass goes on; every module of the later victim is still scanned.
TEST(Allocation, PathThatCannotBeCopiedSkipsOnlyThatModule) {
  ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  const std::wstring clean = scan.Place(L"clean.dll", L"path_copy.dll");
  zqtest::Victim one({clean});
  zqtest::Victim two({clean});
  ASSERT_TRUE(one.Started() && two.Started());
  scan.ListProcesses();
  const auto order = ListedOrder(scan.context, one.Pid(), two.Pid());
  // The path of the module after the first one scanned in the earlier
  // victim: ModuleListing::ModulePath's buffer is 2,048 characters and a terminator.
  bool armed = false;
  beforeScan = [&](const EngineCall& call) {
    if (!armed && call.processId == order[0]) {
      armed = true;
      failSize = (2048 + 1) * sizeof(wchar_t);
    }
  };

  EXPECT_EQ(scan.Scan(), 1);
  beforeScan = nullptr;
  ASSERT_TRUE(armed);
  EXPECT_EQ(failSize.load(), 0u);

  ASSERT_TRUE(scan.listing.Open(order[1]));
  while (scan.listing.Next()) {
    const std::wstring path = scan.listing.ModulePath();
    EXPECT_EQ(CallsFor(path).size(), 1u) << testing::PrintToString(path);
  }
  EXPECT_EQ(scan.sink.progress.size(), scan.context.processCount);
}
