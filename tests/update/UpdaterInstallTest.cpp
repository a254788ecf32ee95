// The updater closing the loop of an update: it lists an unpacked package
// as pending replacements and has the plug-in's EndingUpdate carry them out.
// Real updater, real plug-in copy at <temp>\R\F\WyMemScan.dll, real files.
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

namespace {

class UpdaterInstall : public testing::Test {
 protected:
  UpdaterInstall() : temp_(L"inst") {
    EXPECT_TRUE(CopyInto(FromBuildPath(ZQ_UPDATER), Updater()));
    EXPECT_TRUE(MakeFolders(Package() + L"\\sub"));
    EXPECT_TRUE(MakeFolders(Root() + L"\\Data"));
  }

  std::wstring Updater() const { return temp_.path() + L"kernel\\ZqUpdate.exe"; }
  std::wstring Package() const { return temp_.path() + L"pkg"; }
  std::wstring Root() const { return temp_.path() + L"R"; }
  std::string Log() const { return ReadText(temp_.path() + L"kernel\\ZqUpdate.log"); }

  RunResult Install(const std::wstring& pluginPath) {
    return RunProgram(Updater(), L"/install \"" + Package() + L"\" \"" + pluginPath + L"\"");
  }

 private:
  TempFolder temp_;
};

TEST_F(UpdaterInstall, PutsThePackageInPlaceThroughEndingUpdate) {
  const std::wstring plugin = Root() + L"\\F\\WyMemScan.dll";
  ASSERT_TRUE(CopyInto(FromBuildPath(ZQ_PLUGIN_DLL), plugin));
  ASSERT_TRUE(WriteText(Package() + L"\\zqdata.vlb", "new library"));
  ASSERT_TRUE(WriteText(Package() + L"\\sub\\engine.dat", "new engine"));
  ASSERT_TRUE(WriteText(Root() + L"\\zqdata.vlb", "old library"));
  ASSERT_TRUE(WriteText(Root() + L"\\Data\\stale.dat", "stale"));

  const RunResult run = Install(plugin);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0u) << Log();
  EXPECT_EQ(ReadText(Root() + L"\\zqdata.vlb"), "new library");
  EXPECT_EQ(ReadText(Root() + L"\\sub\\engine.dat"), "new engine");
  EXPECT_FALSE(Exists(Root() + L"\\Data"));
  EXPECT_FALSE(Exists(Root() + L"\\install\\WinInit.ini"));
  EXPECT_TRUE(Exists(Package() + L"\\zqdata.vlb")) << "the package is copied, not moved";
  EXPECT_FALSE(Exists(Root() + L"\\install\\pending")) << "the staged copies are removed";
  EXPECT_NE(Log().find("installed\r\n"), std::string::npos) << Log();
}

// A destination held open cannot be replaced: the updater finds it still
// differing from its staged copy, says so instead of "installed", and keeps
// that copy and its list entry for a retry; the other file is in place and
// its staged copy gone.
TEST_F(UpdaterInstall, ReportsAFileNotInPlaceAndKeepsWhatARetryNeeds) {
  const std::wstring plugin = Root() + L"\\F\\WyMemScan.dll";
  ASSERT_TRUE(CopyInto(FromBuildPath(ZQ_PLUGIN_DLL), plugin));
  ASSERT_TRUE(WriteText(Package() + L"\\zqdata.vlb", "new library"));
  ASSERT_TRUE(WriteText(Package() + L"\\sub\\engine.dat", "new engine"));
  ASSERT_TRUE(WriteText(Root() + L"\\zqdata.vlb", "old library"));
  RunResult run;
  {
    const UniqueFile held(::CreateFileW((Root() + L"\\zqdata.vlb").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    run = Install(plugin);
  }
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 3u) << Log();
  EXPECT_EQ(Log().find("installed\r\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("install failed: 1 of 2 files not in place (zqdata.vlb)"), std::string::npos) << Log();
  EXPECT_EQ(ReadText(Root() + L"\\zqdata.vlb"), "old library");
  EXPECT_EQ(ReadText(Root() + L"\\sub\\engine.dat"), "new engine");
  EXPECT_EQ(ReadText(Root() + L"\\install\\pending\\zqdata.vlb"), "new library");
  EXPECT_FALSE(Exists(Root() + L"\\install\\pending\\sub\\engine.dat"));
  EXPECT_NE(ReadText(Root() + L"\\install\\WinInit.ini").size(), 0u);
}

TEST_F(UpdaterInstall, RefusesAPluginUnderAnotherNameAndChangesNothing) {
  const std::wstring plugin = Root() + L"\\F\\Renamed.dll";
  ASSERT_TRUE(CopyInto(FromBuildPath(ZQ_PLUGIN_DLL), plugin));
  ASSERT_TRUE(WriteText(Package() + L"\\zqdata.vlb", "new library"));

  const RunResult run = Install(plugin);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 3u);
  EXPECT_FALSE(Exists(Root() + L"\\zqdata.vlb"));
  EXPECT_FALSE(Exists(Root() + L"\\install\\WinInit.ini"));
  EXPECT_TRUE(Exists(Root() + L"\\Data"));
  EXPECT_NE(Log().find("install failed: the plug-in's file must be named WyMemScan.dll"), std::string::npos) << Log();
}

}  // namespace
