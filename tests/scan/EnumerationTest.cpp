// Listing processes and modules through the process-status library, with
// the system's own and with the tests' fake_psapi.dll where Windows must be
// made to list more processes than the table holds or a module list that
// fills its array exactly.
#include "ScanHarness.h"

#include "scan/ProcessList.h"

#include <gtest/gtest.h>

using namespace scantest;

namespace {

// Must match fake_psapi.dll, which lists ids from this value upward in steps of 4.
constexpr DWORD kFirstFakeId = 0x7FFF0000;  // as fake_psapi.dll lists them

// fake_psapi.dll reads the variable on every call, so the mode applies only while this object
// lives. The destructor removes it, so later calls pass through to the system.
class FakePsapiMode {
 public:
  explicit FakePsapiMode(const char* mode) { ::SetEnvironmentVariableA("ZQ_FAKE_PSAPI", mode); }
  ~FakePsapiMode() { ::SetEnvironmentVariableA("ZQ_FAKE_PSAPI", nullptr); }
};

// FakeListSizes returns how many sizes it recorded and then forgets them, so each call sees only
// the listing attempts since the previous call. The count is capped at 64 because that is all the
// buffer holds. The result is empty when the loaded library has no such export.
std::vector<DWORD> ListSizesAsked() {
  using FakeListSizesFn = DWORD(__stdcall*)(DWORD*, DWORD);
  const auto sizesOf = GetProc<FakeListSizesFn>(perfMonitorModule.LibraryHandle(), "FakeListSizes");
  if (sizesOf == nullptr) return {};
  std::vector<DWORD> sizes(64);
  sizes.resize(std::min<DWORD>(sizesOf(sizes.data(), 64), 64));
  return sizes;
}

// Walks from the listing's current cursor to the end, so it must follow a fresh Open to get the
// whole list.
std::vector<std::wstring> ListedPaths(ModuleListing& listing) {
  std::vector<std::wstring> paths;
  while (listing.Next()) {
    paths.push_back(listing.ModulePath());
  }
  return paths;
}

struct ListingCase {
  // ~0u marks the failing case, which must list nothing.
  const char* mode;
  std::uint32_t expected;  // 0: the real count, whatever it is
};

class ProcessListingTest : public testing::TestWithParam<ListingCase> {};

}  // namespace

TEST_P(ProcessListingTest, ListsAtMostTheTableAndNothingOnFailure) {
  FakePsapiMode mode(GetParam().mode);
  ScanSetup scan({}, {}, zqtest::BinPath(L"fake_psapi.dll"));
  ASSERT_TRUE(scan.Ready());
  // Junk ids and a stale count, so the checks below prove that ListProcesses rewrites both and
  // zeroes every slot past the count.
  scan.context.processIds.fill(0xDEADBEEF);
  scan.context.processCount = 77;

  const std::uint32_t count = scan.ListProcesses();

  EXPECT_EQ(count, scan.context.processCount);
  const std::uint32_t expected = GetParam().expected;
  if (expected == 0) {
    // With the real library, the host's own id must be found among the listed ids.
    EXPECT_NE(ListPosition(scan.context, ::GetCurrentProcessId()), count);
  } else if (expected == kMaxProcesses) {
    EXPECT_EQ(count, expected);
    // Whether the fake fills only what fits or claims all 2,400 bytes, the count is clipped to the
    // table, and each id is the fake's sequence in order.
    for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(scan.context.processIds[i], kFirstFakeId + 4 * i);
  } else {
    // A failed EnumProcesses must leave a count of zero.
    EXPECT_EQ(count, 0u);
  }
  // Every slot past the count must be zeroed, even in the failing case.
  for (std::uint32_t i = count; i < kMaxProcesses; ++i) ASSERT_EQ(scan.context.processIds[i], 0u) << i;
}

INSTANTIATE_TEST_SUITE_P(Enumeration, ProcessListingTest,
                         testing::Values(ListingCase{"", 0}, ListingCase{"many-processes", kMaxProcesses},
                                         ListingCase{"overreport", kMaxProcesses}, ListingCase{"fail-processes", ~0u}),
                         [](const auto& info) {
                           // The system-library case has an empty mode, and parameter names cannot
                           // be empty, so it gets a fixed name.
                           return info.param.mode[0] ? zqtest::ParamName(info.param.mode)
                                                     : std::string("SystemLibrary");
                         });

TEST(Enumeration, ModuleListThatFillsTheArrayExactlyIsListedAgainLarger) {
  ScanSetup scan({}, {}, zqtest::BinPath(L"fake_psapi.dll"));
  ASSERT_TRUE(scan.Ready());
  const std::wstring clean = scan.Place(L"clean.dll", L"listed_clean.dll");
  zqtest::Victim victim({clean});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();

  ASSERT_TRUE(scan.listing.Open(victim.Pid()));
  // A normal listing must need only one call, with the 8,192-byte starting array.
  EXPECT_EQ(ListSizesAsked(), (std::vector<DWORD>{8192}));
  const std::int32_t realCount = scan.listing.Count();
  // Before the first Next, the cursor is -1 and the path is empty.
  EXPECT_EQ(scan.listing.Cursor(), -1);
  EXPECT_EQ(scan.listing.ModulePath(), L"");
  const auto paths = ListedPaths(scan.listing);
  EXPECT_NE(std::find(paths.begin(), paths.end(), clean), paths.end());

  {
    FakePsapiMode mode("exact-modules");
    ASSERT_TRUE(scan.listing.Open(victim.Pid()));
    // The first answer claims the array is exactly full, so the listing must ask again with double
    // the size. The shorter real list then gives the same count and paths.
    EXPECT_EQ(ListSizesAsked(), (std::vector<DWORD>{8192, 16384}));
    EXPECT_EQ(scan.listing.Count(), realCount);
    EXPECT_EQ(ListedPaths(scan.listing), paths);
  }
  {
    // 8,192 x k bytes for k = 1 to 31; the 32nd size (65,536 handles) is refused.
    FakePsapiMode mode("full-modules");
    // When every answer claims a full array, the listing must give up and leave no path.
    EXPECT_FALSE(scan.listing.Open(victim.Pid()));
    std::vector<DWORD> expected;
    for (DWORD k = 1; k <= 31; ++k) expected.push_back(8192 * k);
    EXPECT_EQ(ListSizesAsked(), expected);
    EXPECT_EQ(scan.listing.ModulePath(), L"");
  }
}

TEST(Enumeration, IdZeroListsTheHostAndAnIdOfNoProcessIsNotOpened) {
  ScanSetup scan;
  ASSERT_TRUE(scan.Ready());
  // Id 0 is taken to mean the host process itself, whose first listed module is the test
  // executable.
  ASSERT_TRUE(scan.listing.Open(0));
  const auto paths = ListedPaths(scan.listing);
  ASSERT_FALSE(paths.empty());
  EXPECT_TRUE(SamePath(paths[0], zqtest::BinPath(L"scan_enumeration_tests.exe")));
  EXPECT_EQ(::GetProcessId(scan.listing.Process()), ::GetCurrentProcessId());

  // No process has this id, so Open fails and resets the cursor and count.
  EXPECT_FALSE(scan.listing.Open(kFirstFakeId));
  EXPECT_EQ(scan.listing.Cursor(), -1);
  EXPECT_EQ(scan.listing.Count(), 0);
  // Next on an empty listing must keep ModulePath empty.
  scan.listing.Next();
  EXPECT_EQ(scan.listing.ModulePath(), L"");
}
