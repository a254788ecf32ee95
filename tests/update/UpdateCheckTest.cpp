// CheckForUpdate and LaunchUpdater against real components and a real
// updater. The hooks find the suite below the host executable's folder, so
// each test builds a suite layout in a temporary folder and runs the probe
// host copied into it:
//   <root>\app\UpdateProbe.exe
//   <root>\app\zq\Install\ZQolX.dll      (a fixture or the real component)
//   <root>\app\zq\kernel\ZqUpdate.exe    (the real updater)
// The fixture components record their calls in <root>\calls.log.
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The second word of a recorded line: the object the call went to.
std::string ObjectOf(const std::string& line) {
  std::istringstream words(line);
  std::string operation, object;
  words >> operation >> object;
  return object;
}

class SuiteLayout {
 public:
  // The non-ASCII letter in the folder name shows whether the suite folder
  // reaches the component in the ANSI code page.
  // `app`: the folder of the host, below the temporary folder.
  explicit SuiteLayout(const std::wstring& app = L"app") : root_(L"upd\u00e9") {
    app_ = root_.path() + app + L"\\";
    EXPECT_TRUE(CopyInto(FromBuildPath(ZQ_UPDATE_PROBE), app_ + L"UpdateProbe.exe"));
    ::SetEnvironmentVariableW(L"ZQ_FIXTURE_LOG", CallLog().c_str());
    ::SetEnvironmentVariableW(L"ZQ_FIXTURE_STATE", nullptr);
  }
  ~SuiteLayout() { ::SetEnvironmentVariableW(L"ZQ_FIXTURE_LOG", nullptr); }

  std::wstring SuiteFolder() const { return app_ + L"zq\\"; }
  std::wstring CallLog() const { return root_.path() + L"calls.log"; }
  std::wstring UpdaterLog() const { return SuiteFolder() + L"kernel\\ZqUpdate.log"; }

  void InstallComponent(const char* builtPath) {
    ASSERT_TRUE(CopyInto(FromBuildPath(builtPath), SuiteFolder() + L"Install\\ZQolX.dll"));
  }
  void InstallUpdater() { ASSERT_TRUE(CopyInto(FromBuildPath(ZQ_UPDATER), SuiteFolder() + L"kernel\\ZqUpdate.exe")); }
  std::vector<std::string> Probe(const std::wstring& commands) const {
    const RunResult run = RunProgram(app_ + L"UpdateProbe.exe", commands);
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0u);
    return Lines(run.output);
  }
  std::vector<std::string> Calls() const { return Lines(ReadText(CallLog())); }

 private:
  TempFolder root_;
  std::wstring app_;
};

TEST(UpdateCheck, AsksTheComponentInOrderWithTheSuiteFolderInAnsiText) {
  SuiteLayout suite;
  suite.InstallComponent(ZQ_FIXTURE_COMPONENT);
  EXPECT_EQ(suite.Probe(L"state=10089 check"), std::vector<std::string>{"check 1"});

  const std::vector<std::string> calls = suite.Calls();
  ASSERT_GE(calls.size(), 5u) << ReadText(suite.CallLog());
  const std::string object = ObjectOf(calls[1]);
  EXPECT_EQ(calls[0], "attach");
  EXPECT_EQ(calls[1], "factory " + object);
  EXPECT_EQ(calls[2], "SetSuiteFolder " + object + " " + Ansi(suite.SuiteFolder()));
  EXPECT_EQ(calls[3], "SetCheckFlag " + object + " 1");
  EXPECT_EQ(calls[4], "QueryUpdateState " + object);
  // Nothing else but the unload at exit.
  for (size_t i = 5; i < calls.size(); ++i) EXPECT_EQ(calls[i], "detach");
}

// A folder the ANSI code page cannot name reaches the component as its short
// name, which names the same folder, never with '?' in place of letters.
TEST(UpdateCheck, AFolderOutsideTheCodePageIsGivenAsItsShortName) {
  SuiteLayout suite(L"app\u4e2d\u6587");
  suite.InstallComponent(ZQ_FIXTURE_COMPONENT);
  EXPECT_EQ(suite.Probe(L"state=0 check"), std::vector<std::string>{"check 0"});
  const std::vector<std::string> calls = suite.Calls();
  ASSERT_GE(calls.size(), 3u) << ReadText(suite.CallLog());
  const std::string prefix = "SetSuiteFolder " + ObjectOf(calls[1]) + " ";
  ASSERT_EQ(calls[2].rfind(prefix, 0), 0u) << calls[2];
  const std::string given = calls[2].substr(prefix.size());
  ASSERT_NE(given, "(null)") << "short names are on here";
  EXPECT_EQ(given.find('?'), std::string::npos) << given;
  const std::wstring wide(given.begin(), given.end());
  wchar_t full[MAX_PATH] = {};
  ASSERT_NE(::GetLongPathNameW(wide.c_str(), full, MAX_PATH), 0u) << given;
  EXPECT_EQ(::CompareStringOrdinal(full, -1, suite.SuiteFolder().c_str(), -1, TRUE), CSTR_EQUAL) << given;
}

TEST(UpdateCheck, OnlyUpdateDueMeansDue) {
  struct Case {
    const wchar_t* state;
    const char* result;
  };
  const Case cases[] = {{L"10088", "check 0"}, {L"10089", "check 1"}, {L"10090", "check 0"},
                        {L"0", "check 0"},     {L"-1", "check 0"},    {L"-10089", "check 0"}};
  SuiteLayout suite;
  suite.InstallComponent(ZQ_FIXTURE_COMPONENT);
  std::wstring commands;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    commands += L"state=" + std::wstring(c.state) + L" check ";
    expected.push_back(c.result);
  }
  EXPECT_EQ(suite.Probe(commands), expected);
}

TEST(UpdateCheck, EveryCheckReloadsTheComponentAndAsksANewObject) {
  SuiteLayout suite;
  suite.InstallComponent(ZQ_FIXTURE_COMPONENT);
  EXPECT_EQ(suite.Probe(L"state=10089 check state=0 check"), (std::vector<std::string>{"check 1", "check 0"}));

  // Each check: the library is loaded anew, the factory called anew, and
  // the check's calls go to the object that this factory call handed out.
  const std::vector<std::string> calls = suite.Calls();
  ASSERT_GE(calls.size(), 11u) << ReadText(suite.CallLog());
  for (size_t check = 0; check < 2; ++check) {
    const size_t at = check * 6;
    const std::string object = ObjectOf(calls[at + 1]);
    EXPECT_EQ(calls[at], "attach");
    EXPECT_EQ(calls[at + 1], "factory " + object);
    EXPECT_EQ(calls[at + 2].rfind("SetSuiteFolder " + object + " ", 0), 0u) << calls[at + 2];
    EXPECT_EQ(calls[at + 3], "SetCheckFlag " + object + " 1");
    EXPECT_EQ(calls[at + 4], "QueryUpdateState " + object);
    EXPECT_EQ(calls[at + 5], "detach") << "the first library must be freed before the second load";
  }
}

// A component that cannot answer: no check is due and the updater, present
// and ready, is not started.
struct UnusableComponent {
  const char* name;
  const char* builtPath;           // null: no component file at all
  std::vector<std::string> calls;  // what the component must have seen
};

void PrintTo(const UnusableComponent& c, std::ostream* out) { *out << c.name; }

class UnusableComponentTest : public testing::TestWithParam<UnusableComponent> {};

TEST_P(UnusableComponentTest, NoUpdateIsDueAndNothingIsStarted) {
  SuiteLayout suite;
  if (GetParam().builtPath) suite.InstallComponent(GetParam().builtPath);
  suite.InstallUpdater();
  EXPECT_EQ(suite.Probe(L"state=10089 run-hooks"), std::vector<std::string>{"check 0"});
  EXPECT_EQ(suite.Calls(), GetParam().calls);
  EXPECT_FALSE(Exists(suite.UpdaterLog()));
}

INSTANTIATE_TEST_SUITE_P(
    UpdateCheck, UnusableComponentTest,
    testing::Values(UnusableComponent{"Missing", nullptr, {}},
                    UnusableComponent{"NoOrdinal12", ZQ_FIXTURE_NO_ORDINAL, {"attach", "detach"}},
                    UnusableComponent{"NullFactory", ZQ_FIXTURE_NULL_FACTORY, {"attach", "factory null", "detach"}}),
    [](const testing::TestParamInfo<UnusableComponent>& info) { return std::string(info.param.name); });

// The real component and the real updater: update.ini offers a newer
// library, so the updater is started and records its start.
TEST(LaunchUpdater, StartsTheUpdaterWhenAnUpdateIsDue) {
  SuiteLayout suite;
  suite.InstallComponent(ZQ_COMPONENT);
  suite.InstallUpdater();
  ASSERT_TRUE(WriteText(suite.SuiteFolder() + L"Install\\update.ini",
                        "[update]\r\ninstalled=20261201\r\navailable=20261214\r\n"));
  EXPECT_EQ(suite.Probe(L"run-hooks"), std::vector<std::string>{"check 1"});

  // The probe has exited; the updater it started records itself shortly.
  const std::string record = WaitForLine(suite.UpdaterLog(), 30000);
  ASSERT_FALSE(record.empty()) << "the updater did not record a start";
  const size_t pidAt = record.find(" pid=");
  ASSERT_NE(pidAt, std::string::npos) << record;
  EXPECT_EQ(record.substr(record.find(" args=")), " args=") << "started without arguments";
  // Let it finish before its folder is removed.
  const DWORD pid = std::stoul(record.substr(pidAt + 5));
  if (const UniqueHandle updater(::OpenProcess(SYNCHRONIZE, FALSE, pid)); updater) {
    ::WaitForSingleObject(updater.get(), 30000);
  }
  EXPECT_EQ(Lines(ReadText(suite.UpdaterLog())).size(), 1u) << "started exactly once";
}

TEST(LaunchUpdater, DoesNothingWithoutTheUpdater) {
  SuiteLayout suite;
  ASSERT_TRUE(MakeFolders(suite.SuiteFolder() + L"kernel"));
  EXPECT_EQ(suite.Probe(L"launch"), std::vector<std::string>{"launched"});
  EXPECT_FALSE(Exists(suite.UpdaterLog()));
}

}  // namespace
