// Late-bound library wrappers: loading, reloading, missing files and entry
// points, default paths, and the process-status library taken from the
// system folder only.
#include "TestSupport.h"

#include "common/Paths.h"
#include "dllmodule/DataScanModule.h"
#include "dllmodule/PerfMonitorModule.h"
#include "dllmodule/UpdateModule.h"
#include "module/ModuleState.h"
#include "scan/ModuleListing.h"
#include "scan/ProcessList.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using ZqExpert::CDataScanModule;

// Full file name of a loaded library; the tests cut it at its last backslash to compare the folder
// it came from.
std::wstring LoadedPath(HMODULE library) { return ModuleFileName(library); }

// True only when all five entry points the engine wrapper resolves are null, as they must be after
// a failed Load or an Unload.
bool AllEngineEntryPointsNull(const CDataScanModule& engine) {
  return !engine.DataScanNewW && !engine.DataScanDelete && !engine.DataScanGetLibDate && !engine.DataScanFileW &&
         !engine.DataScanMemoryW;
}

// Loading into a wrapper that already holds a library must release the first one and re-resolve
// every pointer; stale pointers into the first fixture would show as a non-null date or file entry
// point.
TEST(Wrapper, LoadAgainFreesTheOldLibraryAndResolvesFromTheNewOne) {
  CDataScanModule engine;
  ASSERT_TRUE(engine.Load(zqtest::BinPath(L"fixture_engine.dll").c_str()));
  EXPECT_NE(engine.DataScanGetLibDate, nullptr);
  EXPECT_NE(engine.DataScanFileW, nullptr);

  ASSERT_TRUE(engine.Load(zqtest::BinPath(L"fixture_engine_no_optional.dll").c_str()));
  // A null handle for the base name means no copy of the first fixture is still mapped in this
  // process.
  EXPECT_EQ(::GetModuleHandleW(L"fixture_engine.dll"), nullptr) << "the first library stayed loaded";
  const HMODULE second = engine.LibraryHandle();
  // Compared as void* because the wrapper's typed pointers and GetProcAddress's FARPROC differ in
  // type.
  EXPECT_EQ(reinterpret_cast<void*>(engine.DataScanNewW),
            reinterpret_cast<void*>(::GetProcAddress(second, "DataScanNewW")));
  EXPECT_EQ(reinterpret_cast<void*>(engine.DataScanMemoryW),
            reinterpret_cast<void*>(::GetProcAddress(second, "DataScanMemoryW")));
  EXPECT_EQ(engine.DataScanGetLibDate, nullptr);
  EXPECT_EQ(engine.DataScanFileW, nullptr);
}

// Every engine may export DataScanGetLibDate and DataScanFileW, but only one
// that reports the known interface version takes the arguments the wrapper's
// types declare; for any other the wrapper hands out none.
struct ExtrasCase {
  // File name in the bin folder.
  const wchar_t* engine;
  // Whether the date and file entry points are expected to be non-null.
  bool extras;
};

class EngineExtras : public testing::TestWithParam<ExtrasCase> {};

// The three core entry points must resolve for every engine; only the two extras depend on the
// case.
TEST_P(EngineExtras, DateAndFileEntryPointsOnlyFromAnEngineOfTheKnownInterface) {
  CDataScanModule engine;
  ASSERT_TRUE(engine.Load(zqtest::BinPath(GetParam().engine).c_str()));
  EXPECT_NE(engine.DataScanNewW, nullptr);
  EXPECT_NE(engine.DataScanMemoryW, nullptr);
  EXPECT_NE(engine.DataScanDelete, nullptr);
  EXPECT_EQ(engine.DataScanGetLibDate != nullptr, GetParam().extras);
  EXPECT_EQ(engine.DataScanFileW != nullptr, GetParam().extras);
}

// Each instance is named after its engine's file name.
INSTANTIATE_TEST_SUITE_P(Engines, EngineExtras,
                         testing::Values(ExtrasCase{L"ZQDataScan.dll", true}, ExtrasCase{L"fixture_engine.dll", true},
                                         ExtrasCase{L"fixture_engine_foreign.dll", false},
                                         ExtrasCase{L"fixture_engine_foreign_v2.dll", false},
                                         ExtrasCase{L"fixture_engine_no_optional.dll", false}),
                         [](const auto& info) { return zqtest::ParamName(std::wstring_view(info.param.engine)); });

// A failed Load after a successful one must not keep the earlier library: handle, pointers and
// mapping are all gone.
TEST(Wrapper, LoadOfAMissingFileLeavesItUnloadedEvenIfItWasLoaded) {
  CDataScanModule engine;
  ASSERT_TRUE(engine.Load(zqtest::BinPath(L"fixture_engine.dll").c_str()));
  EXPECT_FALSE(engine.Load(zqtest::BinPath(L"no_such_engine.dll").c_str()));
  EXPECT_EQ(engine.LibraryHandle(), nullptr);
  EXPECT_TRUE(AllEngineEntryPointsNull(engine));
  EXPECT_EQ(::GetModuleHandleW(L"fixture_engine.dll"), nullptr);
}

// Load still reports success when one entry point is absent; only that pointer stays null.
TEST(Wrapper, MissingEntryPointIsNullWhileTheOthersResolve) {
  CDataScanModule engine;
  EXPECT_TRUE(engine.Load(zqtest::BinPath(L"fixture_engine_no_memory.dll").c_str()));
  EXPECT_EQ(engine.DataScanMemoryW, nullptr);
  EXPECT_NE(engine.DataScanNewW, nullptr);
  EXPECT_NE(engine.DataScanDelete, nullptr);
}

// Unload on a wrapper that never loaded anything must do nothing; calling it twice in a row is
// covered the same way.
TEST(Wrapper, UnloadFreesTheLibraryForgetsItsEntryPointsAndIsHarmlessWhenNothingIsLoaded) {
  CDataScanModule engine;
  engine.Unload();
  EXPECT_EQ(engine.LibraryHandle(), nullptr);
  ASSERT_TRUE(engine.Load(zqtest::BinPath(L"fixture_engine.dll").c_str()));
  engine.Unload();
  EXPECT_EQ(engine.LibraryHandle(), nullptr);
  EXPECT_TRUE(AllEngineEntryPointsNull(engine)) << "entry points into an unmapped library";
  EXPECT_EQ(::GetModuleHandleW(L"fixture_engine.dll"), nullptr);

  CPerfMonitorModule psapi;
  // A null path makes the wrapper pick its own library, whose folder the next tests check.
  ASSERT_TRUE(psapi.Load(nullptr));
  psapi.Unload();
  EXPECT_EQ(psapi.EnumProcesses, nullptr);
  EXPECT_EQ(psapi.GetModuleFileNameExW, nullptr);
}

// The process-status default is a bare file name, not a path; the other two are built from the
// host's folder.
TEST(Wrapper, DefaultPathsAreFormedFromTheHostFolder) {
  EXPECT_EQ(CDataScanModule().GetDefaultPath(), zqtest::BinFolder() + L"\\zq\\kernel\\ZQDataScan.dll");
  EXPECT_EQ(ZqExpert::CUpdateModule().GetDefaultPath(), zqtest::BinFolder() + L"Install\\ZQolX.dll");
  EXPECT_EQ(CPerfMonitorModule().GetDefaultPath(), L"PSApi.dll");
}

// System folder without a trailing backslash, matching what CutAtLastBackslash leaves; if the call
// fails, the zeroed buffer yields an empty string.
std::wstring SystemFolder() {
  wchar_t folder[MAX_PATH] = {};
  ::GetSystemDirectoryW(folder, MAX_PATH);
  return folder;
}

TEST(Wrapper, ProcessStatusLibraryComesFromTheSystemFolder) {
  CPerfMonitorModule psapi;
  ASSERT_TRUE(psapi.Load(nullptr));
  EXPECT_NE(psapi.EnumProcesses, nullptr);
  EXPECT_NE(psapi.GetModuleInformation, nullptr);
  // The comparison ignores ASCII case, since the loader may report the folder in other letters.
  EXPECT_TRUE(EqualPathsAsciiNoCase(CutAtLastBackslash(LoadedPath(psapi.LibraryHandle())), SystemFolder()));
}

// Runs in a copy of this program next to a planted "PSApi.dll", with Wine
// told to prefer a native copy, as a Windows without known-DLL protection
// would. Skipped unless the parent test started it.
TEST(PlantedLibrary, ChildChecksWhichCopyIsLoaded) {
  // Only the parent test sets this variable, so an ordinary run of the suite skips this test.
  if (std::getenv("ZQ_PLANTED_CHILD") == nullptr)
    GTEST_SKIP() << "run by ProcessStatusLibraryPlantedBesideTheHostIsIgnored";
  // The planted copy is what a search beside the program finds...
  const HMODULE planted = ::LoadLibraryExW(L"PSApi.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(planted, nullptr);
  // The bin folder ends in a backslash, hence the one appended; a mismatch means the parent's
  // setup did not plant a copy beside the program.
  ASSERT_EQ(CutAtLastBackslash(LoadedPath(planted)) + L"\\", zqtest::BinFolder()) << "the setup planted nothing";
  ::FreeLibrary(planted);
  // ...and the wrapper does not take it.
  CPerfMonitorModule psapi;
  ASSERT_TRUE(psapi.Load(nullptr));
  EXPECT_TRUE(EqualPathsAsciiNoCase(CutAtLastBackslash(LoadedPath(psapi.LibraryHandle())), SystemFolder()));
}

// Copies this test program into a fresh folder, plants the fixture engine there under the
// process-status library's name, and runs only the child test in that copy.
TEST(Wrapper, ProcessStatusLibraryPlantedBesideTheHostIsIgnored) {
  zqtest::TempFolder folder;
  const std::wstring self = ModuleFileName(nullptr);
  ASSERT_TRUE(zqtest::CopyTo(self, folder / L"module_tests.exe"));
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"fixture_engine.dll"), folder / L"PSApi.dll"));
  for (const wchar_t* fixture : {L"fixture_engine.dll"}) zqtest::CopyTo(zqtest::BinPath(fixture), folder / fixture);

  ::SetEnvironmentVariableW(L"ZQ_PLANTED_CHILD", L"1");
  ::SetEnvironmentVariableW(L"WINEDLLOVERRIDES", L"psapi=n,b");
  // The two variables set just above are expected to reach the child and are cleared again right
  // after.
  const auto result = zqtest::RunProgram(folder / L"module_tests.exe", L"--gtest_filter=PlantedLibrary.*");
  ::SetEnvironmentVariableW(L"ZQ_PLANTED_CHILD", nullptr);
  ::SetEnvironmentVariableW(L"WINEDLLOVERRIDES", nullptr);

  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u) << result.output;
  // A skipped child would still exit with 0 but would print "0 tests" passed, so this check proves
  // the child's checks actually ran.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// Uses the shared perfMonitorModule and leaves it unloaded, because loading a missing file fails.
TEST(Run, WithoutTheProcessStatusLibraryNothingIsListedOrOpened) {
  ASSERT_FALSE(perfMonitorModule.Load(zqtest::BinPath(L"no_such_psapi.dll").c_str()));
  ScanContext context;
  // Filled with 7 so the checks below show that the listing zeroes the first id instead of leaving
  // old contents.
  context.processIds.fill(7);
  EXPECT_EQ(ListProcessIds(context, perfMonitorModule), 0u);
  EXPECT_EQ(context.processCount, 0u);
  EXPECT_EQ(context.processIds[0], 0u);
  ModuleListing listing(perfMonitorModule);
  EXPECT_FALSE(listing.Open(::GetCurrentProcessId()));
}

}  // namespace
