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
