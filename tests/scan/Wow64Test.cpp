// The plug-in and the files of processes of the other bitness on 64-bit
// Windows: the path rules of both plug-ins, and whole runs of the 64-bit
// plug-in over 32-bit (WoW64) victims in the 64-bit build's prefix: an
// infected DLL in a folder of its own, and one loaded from "system32" that is
// really the SysWOW64 file, beside a clean 64-bit namesake in System32.
#include "Markers.h"
#include "ScanHarness.h"
#include "SuiteLayout.h"

#include "common/Wow64Paths.h"
#include <QuarantineFormat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct PathCase {
  const wchar_t* listed;
  const wchar_t* from32BitView;  // a 64-bit process's module, from the 32-bit plug-in
  const wchar_t* fromWow64View;  // a 32-bit process's module, from the 64-bit plug-in
};

// Only paths below the system folder itself change, in either direction.
TEST(Wow64Paths, OnlySystemFolderPathsChangeTheirFolder) {
  const wchar_t* system = L"C:\\Windows\\System32";
  const wchar_t* windows = L"C:\\Windows";
  const PathCase cases[] = {
      {L"C:\\Windows\\System32\\evil.dll", L"C:\\Windows\\Sysnative\\evil.dll", L"C:\\Windows\\SysWOW64\\evil.dll"},
      {L"c:\\WINDOWS\\system32\\drivers\\x.sys", L"C:\\Windows\\Sysnative\\drivers\\x.sys",
       L"C:\\Windows\\SysWOW64\\drivers\\x.sys"},
      {L"C:\\Windows\\System32", L"C:\\Windows\\System32", L"C:\\Windows\\System32"},  // the folder itself
      {L"C:\\Windows\\System32x\\a.dll", L"C:\\Windows\\System32x\\a.dll", L"C:\\Windows\\System32x\\a.dll"},
      {L"C:\\Windows\\SysWOW64\\a.dll", L"C:\\Windows\\SysWOW64\\a.dll", L"C:\\Windows\\SysWOW64\\a.dll"},
      {L"Z:\\build\\x64\\marker_a.dll", L"Z:\\build\\x64\\marker_a.dll", L"Z:\\build\\x64\\marker_a.dll"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathFrom32BitView(c.listed, system, windows), c.from32BitView) << c.listed;
    EXPECT_EQ(PathFromWow64View(c.listed, system, windows), c.fromWow64View) << c.listed;
  }
  // Unknown folders: the path stays as it is.
  for (const auto* path : {L"C:\\Windows\\System32\\a.dll"}) {
    EXPECT_EQ(PathFrom32BitView(path, L"", windows), path);
    EXPECT_EQ(PathFromWow64View(path, L"", windows), path);
    EXPECT_EQ(PathFromWow64View(path, system, L""), path);
  }
  EXPECT_EQ(Wow64SystemFolder(L"C:\\Windows\\"), L"C:\\Windows\\SysWOW64");
  EXPECT_EQ(OtherBitnessSystemFolder(windows),
            sizeof(void*) == 8 ? L"C:\\Windows\\SysWOW64" : L"C:\\Windows\\Sysnative");
}

std::wstring Folder(UINT(WINAPI* get)(LPWSTR, UINT)) {
  wchar_t folder[MAX_PATH] = {};
  get(folder, MAX_PATH);
  return folder;
}

std::wstring X86Path(const std::wstring& fileName) { return zqtest::BinPath(L"x86\\" + fileName); }

std::vector<std::uint8_t> Unscrambled(std::vector<std::uint8_t> bytes) {
  for (auto& byte : bytes) byte ^= kQuarantineScrambleKey;
  return bytes;
}

// script/test says whether this machine runs 32-bit code at all (some x86-64
// kernels run without 32-bit support); unset, a victim that cannot start is
// taken for such a machine.
enum class Runs32Bit { Yes, No, Unknown };
Runs32Bit MachineRuns32BitCode() {
  const char* value = std::getenv("ZQ_MACHINE_RUNS_32BIT");
  if (value == nullptr) return Runs32Bit::Unknown;
  return std::string(value) == "0" ? Runs32Bit::No : Runs32Bit::Yes;
}

constexpr const char* kNo32BitCode = "this machine cannot execute 32-bit code";

class Wow64RunTest : public testing::Test {
 protected:
  void SetUp() override {
    if (sizeof(void*) != 8) GTEST_SKIP() << "the 32-bit plug-in reads 32-bit processes in its own view";
    if (MachineRuns32BitCode() == Runs32Bit::No) GTEST_SKIP() << kNo32BitCode;
  }
};

// A file in the system folder of the prefix, in both views: `listed` as a
// 32-bit process names it, the 32-bit file in SysWOW64 that it really loads,
// and the 64-bit namesake in System32. Both files are removed at the end.
class SystemFolderPair {
 public:
  explicit SystemFolderPair(const std::wstring& name)
      : listed_(Folder(&::GetSystemDirectoryW) + L"\\" + name),
        wow64_(Folder(&::GetWindowsDirectoryW) + L"\\SysWOW64\\" + name) {}
  ~SystemFolderPair() {
    ::DeleteFileW(listed_.c_str());
    ::DeleteFileW(wow64_.c_str());
  }
  const std::wstring& Listed() const { return listed_; }  // from here: the 64-bit namesake
  const std::wstring& Wow64() const { return wow64_; }

 private:
  std::wstring listed_, wow64_;
};

}  // namespace

// The 64-bit plug-in, driven by a 64-bit host, reads the 32-bit victims
// itself (no companion), finds the infected DLLs, ends those processes and
// quarantines and deletes the 32-bit files they loaded; the 64-bit namesake
// of the one from "system32" and a clean 32-bit process are left alone, and
// the coverage record names the view each victim was read through.
TEST_F(Wow64RunTest, PlugIn64CleansThe32BitFilesThatA32BitProcessLoaded) {
  SuiteLayout suite(L"fixture_engine.dll", zqtest::FixtureLibrary({{"Marker.A", ZQ_MARKER_A_HEX}}));
  zqtest::TempFolder victims;
  const std::wstring infected32 = victims / L"infected32.dll";
  const std::wstring infected64 = victims / L"infected64.dll";
  const std::wstring clean32 = victims / L"clean32.dll";
  ASSERT_TRUE(zqtest::CopyTo(X86Path(L"marker_a.dll"), infected32));
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_a.dll"), infected64));
  ASSERT_TRUE(zqtest::CopyTo(X86Path(L"clean.dll"), clean32));
  SystemFolderPair system(L"zq-wow64-" + std::to_wstring(::GetCurrentProcessId()) + L".dll");
  ASSERT_TRUE(zqtest::CopyTo(X86Path(L"marker_a.dll"), system.Wow64()));
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"clean.dll"), system.Listed()));
  const auto namesakeBytes = zqtest::ReadBytes(system.Listed());

  zqtest::Victim victim32({infected32}, X86Path(L"victim.exe"));
  if (!victim32.Started() && MachineRuns32BitCode() == Runs32Bit::Unknown) {
    GTEST_SKIP() << kNo32BitCode << " (a 32-bit victim did not start; ZQ_MACHINE_RUNS_32BIT=1 makes that a failure)";
  }
  ASSERT_TRUE(victim32.Started()) << victim32.StartOutput();
  zqtest::Victim victimSystem({system.Listed()}, X86Path(L"victim.exe"));
  zqtest::Victim victim64({infected64});
  zqtest::Victim clean({clean32}, X86Path(L"victim.exe"));
  for (const auto* victim : {&victimSystem, &victim64, &clean}) {
    ASSERT_TRUE(victim->Started()) << victim->StartOutput();
  }

  const auto lines = suite.Run();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "OnStatus 34 3:3 worker"), lines.end())
      << "three found, three cleaned";
  EXPECT_TRUE(victim32.Exited(10000));
  EXPECT_TRUE(victimSystem.Exited(10000));
  EXPECT_TRUE(victim64.Exited(10000));
  EXPECT_FALSE(clean.Exited()) << "a clean 32-bit process keeps running";
  EXPECT_FALSE(zqtest::FileExists(infected32));
  EXPECT_FALSE(zqtest::FileExists(infected64));
  EXPECT_FALSE(zqtest::FileExists(system.Wow64())) << "the 32-bit file the process loaded is deleted";
  EXPECT_EQ(zqtest::ReadBytes(system.Listed()), namesakeBytes) << "the 64-bit namesake is not touched";
  EXPECT_TRUE(zqtest::FileExists(clean32));

  const std::wstring name = system.Listed().substr(system.Listed().rfind(L'\\') + 1);
  EXPECT_EQ(Unscrambled(zqtest::ReadBytes(suite.root / (L"virBackup\\" + name + L".mvr"))),
            zqtest::ReadBytes(X86Path(L"marker_a.dll")));
  EXPECT_EQ(Unscrambled(zqtest::ReadBytes(suite.root / L"virBackup\\infected32.dll.mvr")),
            zqtest::ReadBytes(X86Path(L"marker_a.dll")));

  // No companion; each victim read through the view of its bitness.
  const std::string coverage = zqtest::ReadText(suite.root / L"log\\memScan.coverage.json");
  EXPECT_NE(coverage.find("\"started\": false,"), std::string::npos) << coverage;
  const auto viewOf = [&](DWORD pid, const char* view) {
    return "{\"processId\": " + std::to_string(pid) + ", \"view\": \"" + view + "\"}";
  };
  for (const auto* victim : {&victim32, &victimSystem, &clean}) {
    EXPECT_NE(coverage.find(viewOf(victim->Pid(), "wow64")), std::string::npos) << coverage;
  }
  EXPECT_NE(coverage.find(viewOf(victim64.Pid(), "own")), std::string::npos) << coverage;
  EXPECT_EQ(coverage.find("\"otherBitness\": 1"), std::string::npos) << coverage;
}
