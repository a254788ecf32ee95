// Whole scans in the 64-bit prefix (run through wine-run64): 32-bit and
// 64-bit processes with infected DLLs, an infected 64-bit DLL in the system
// folder beside a clean 32-bit namesake in SysWOW64, a clean 64-bit process;
// and passes whose companion is missing, refused, crashes or stalls.
#include "Markers.h"
#include "ScanHarness.h"
#include "SuiteLayout.h"

#include "log/LogTexts.h"
#include <QuarantineFormat.h>

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

const std::vector<std::pair<std::string, std::string>> kSignatures = {{"Marker.A", ZQ_MARKER_A_HEX}};

// Resolves a file name against the 64-bit build folder, e.g. L"victim.exe" becomes
// BinPath(L"x64\\victim.exe"); unprefixed BinPath names are the 32-bit builds.
std::wstring X64Path(const std::wstring& fileName) { return zqtest::BinPath(L"x64\\" + fileName); }

// Takes GetSystemDirectoryW or GetWindowsDirectoryW and returns what it wrote; the returned length
// is ignored, and the zeroed buffer makes a call that writes nothing yield an empty string.
std::wstring Folder(UINT(WINAPI* get)(LPWSTR, UINT)) {
  wchar_t folder[MAX_PATH] = {};
  get(folder, MAX_PATH);
  return folder;
}

// Takes the bytes by value and XORs each with the quarantine key; since XOR undoes itself,
// applying it to a quarantine file gives back the original file's bytes.
std::vector<std::uint8_t> Unscrambled(std::vector<std::uint8_t> bytes) {
  for (auto& byte : bytes) byte ^= kQuarantineScrambleKey;
  return bytes;
}

// Fills a printf-style log text with one integer; anything past 255 characters is cut off by
// snprintf.
std::string Formatted(const char* format, int value) {
  char text[256];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Restarting the search at at + 1 counts overlapping hits, so "aa" in "aaa" counts 2; an empty
  // part matches at every position, giving text.size() + 1.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// True when a process runs the program named `exeName` (case folded).
bool Running(const wchar_t* exeName) {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  // Process32FirstW needs dwSize set to the structure size before the first call.
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    // szExeFile holds only the file name, so callers pass a bare name such as
    // L"ZqCompanion64.exe".
    if (::lstrcmpiW(entry.szExeFile, exeName) == 0) return true;
  }
  return false;
}

bool Under64BitWindows() {
  BOOL wow64 = FALSE;
  // IsWow64Process reports true only for a 32-bit process on 64-bit Windows; if the call fails,
  // the result is false and the fixture skips.
  return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

// A file in the system folder of the prefix, in both views: `native` as a
// 64-bit process names it (reached from here through Sysnative) and its
// 32-bit namesake in SysWOW64. Both are removed at the end.
class SystemFolderPair {
 public:
  // Only builds paths and creates nothing; for name "x.dll" the three are <system>\x.dll,
  // <windows>\Sysnative\x.dll and <windows>\SysWOW64\x.dll.
  explicit SystemFolderPair(const std::wstring& name)
      : native_(Folder(&::GetSystemDirectoryW) + L"\\" + name),
        reachable_(Folder(&::GetWindowsDirectoryW) + L"\\Sysnative\\" + name),
        namesake_(Folder(&::GetWindowsDirectoryW) + L"\\SysWOW64\\" + name) {}
  // Deletes through reachable_ rather than native_, because native_ opened from this 32-bit
  // process is redirected to SysWOW64; a failed delete, as when the scan already removed the file,
  // is ignored.
  ~SystemFolderPair() {
    ::DeleteFileW(reachable_.c_str());
    ::DeleteFileW(namesake_.c_str());
  }
  const std::wstring& Native() const { return native_; }
  const std::wstring& Reachable() const { return reachable_; }
  const std::wstring& Namesake() const { return namesake_; }

 private:
  std::wstring native_, reachable_, namesake_;
};

// Every test on this fixture, including the parameterised failure suite derived from it, skips
// unless the test runs under WOW64.
class Companion64RunTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Under64BitWindows()) GTEST_SKIP() << "needs a 64-bit Windows (WINEARCH=win64 prefix)";
  }
};

}  // namespace

TEST_F(Companion64RunTest, InfectedProcessesOfBothKindsAreCleanedAndTheSysWow64NamesakeIsKept) {
  SuiteLayout suite(L"fixture_engine.dll", zqtest::FixtureLibrary({{"Marker.A", ZQ_MARKER_A_HEX}}));
  // The companion must sit at zq\kernel under the suite root for the whole scan to use it.
  ASSERT_TRUE(zqtest::CopyTo(X64Path(L"ZqCompanion64.exe"), suite.root / L"zq\\kernel\\ZqCompanion64.exe"));
  zqtest::TempFolder victims;
  const std::wstring infected32 = victims / L"infected32.dll";
  const std::wstring infected64 = victims / L"infected64.dll";
  const std::wstring clean64 = victims / L"clean64.dll";
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_a.dll"), infected32));
  ASSERT_TRUE(zqtest::CopyTo(X64Path(L"marker_a.dll"), infected64));
  ASSERT_TRUE(zqtest::CopyTo(X64Path(L"clean.dll"), clean64));
  // The process id in the name keeps concurrent runs from sharing one system-folder file.
  SystemFolderPair system(L"zq-infected-" + std::to_wstring(::GetCurrentProcessId()) + L".dll");
  // Written through Sysnative so the infected copy lands in the real 64-bit system folder, not in
  // SysWOW64.
  ASSERT_TRUE(zqtest::CopyTo(X64Path(L"marker_a.dll"), system.Reachable()));
  // A clean 32-bit DLL under the same name; its bytes are saved so the test can prove the scan
  // left it alone.
  ASSERT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"clean.dll"), system.Namesake()));
  const auto namesakeBytes = zqtest::ReadBytes(system.Namesake());

  zqtest::Victim victim32({infected32});
  zqtest::Victim victim64({infected64}, X64Path(L"victim.exe"));
  // A 64-bit process resolves the native path without redirection, so this victim loads the
  // infected 64-bit copy.
  zqtest::Victim victimSystem({system.Native()}, X64Path(L"victim.exe"));
  zqtest::Victim clean({clean64}, X64Path(L"victim.exe"));
  // All four victims must be running before the scan, or there would be nothing in memory to find.
  for (const auto* victim : {&victim32, &victim64, &victimSystem, &clean}) {
    ASSERT_TRUE(victim->Started()) << victim->StartOutput();
  }

  // The test expects this exact status line among the suite's output lines.
  const auto lines = suite.Run();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "OnStatus 34 3:3 worker"), lines.end())
      << "three found, three cleaned";

  EXPECT_TRUE(victim32.Exited(10000));
  EXPECT_TRUE(victim64.Exited(10000));
  EXPECT_TRUE(victimSystem.Exited(10000));
  // The clean victim must still be running, so the scan ends only processes that hold an infected
  // module.
  EXPECT_FALSE(clean.Exited()) << "a clean 64-bit process keeps running";
  EXPECT_FALSE(zqtest::FileExists(infected32));
  EXPECT_FALSE(zqtest::FileExists(infected64));
  EXPECT_FALSE(zqtest::FileExists(system.Reachable())) << "the 64-bit file is deleted";
  EXPECT_TRUE(zqtest::FileExists(clean64));
  EXPECT_EQ(zqtest::ReadBytes(system.Namesake()), namesakeBytes) << "the 32-bit namesake is not touched";

  // The quarantine holds the 64-bit file, not the namesake.
  const std::wstring name = system.Native().substr(system.Native().rfind(L'\\') + 1);
  // Unscrambled content equal to the 64-bit marker DLL shows the quarantined copy came from the
  // real system folder and not from the namesake.
  EXPECT_EQ(Unscrambled(zqtest::ReadBytes(suite.root / (L"virBackup\\" + name + L".mvr"))),
            zqtest::ReadBytes(X64Path(L"marker_a.dll")));
  EXPECT_TRUE(zqtest::FileExists(suite.root / L"virBackup\\infected32.dll.mvr"));
  EXPECT_TRUE(zqtest::FileExists(suite.root / L"virBackup\\infected64.dll.mvr"));

  const std::string log = zqtest::ReadText(suite.root / L"log\\memScan.log");
  EXPECT_EQ(Count(log, Formatted(logtext::kInfectedFound, 3)), 1u) << log;
  EXPECT_EQ(Count(log, Formatted(logtext::kInfectedCleaned, 3)), 1u) << log;
  // Three detections, each expected to name the signature once in the log.
  EXPECT_EQ(Count(log, "Marker.A"), 3u) << log;

  // The coverage record: the companion ran and read the 64-bit processes,
  // none left unread.
  const std::string coverage = zqtest::ReadText(suite.root / L"log\\memScan.coverage.json");
  // The coverage JSON is searched as text, so these checks depend on its exact spacing and key
  // order.
  const size_t companion = coverage.find("\"companion\": {");
  ASSERT_NE(companion, std::string::npos) << coverage;
  // Cuts from the companion key to the first '}' after "notScanned", e.g. a key at 100 and a brace
  // at 300 give substr(100, 200).
  const std::string part =
      coverage.substr(companion, coverage.find('}', coverage.find("\"notScanned\"", companion)) - companion);
  EXPECT_NE(part.find("\"started\": true,"), std::string::npos) << part;
  const size_t scanned = part.find("\"scanned\": ");
  ASSERT_NE(scanned, std::string::npos) << part;
  // 11 is the length of "\"scanned\": "; stoul reads the leading digits and stops at the comma
  // after them.
  EXPECT_GE(std::stoul(part.substr(scanned + 11)), 4u) << "the four 64-bit victims at least";
  // Adding 14, the length of "\"notScanned\"" plus ": ", starts past that key; each later "\": "
  // ends a reason key, and the character three places on is that reason's count.
  for (size_t at = part.find("\": ", part.find("\"notScanned\"") + 14); at != std::string::npos;
       at = part.find("\": ", at + 1)) {
    EXPECT_EQ(part[at + 3], '0') << part;
  }
}

namespace {

struct FailureCase {
  const char* name;
  // Checked at run time by its first character, so L"" places no companion at all.
  const wchar_t* companion;  // file in the bin folder placed as the companion; empty: none
  // Stored in the environment during the pass; the fake companion picks its failure from it.
  const char* fakeMode;      // ZQ_FAKE_COMPANION for the fake companion
  CompanionSkip reason;
  // When true, FillFolders is skipped and the settings keep whatever system-folder values
  // ScanSetup gave them.
  bool foldersUnknown = false;  // the run could not fill in the system folders
};

class CompanionFailureTest : public Companion64RunTest, public testing::WithParamInterface<FailureCase> {};

// "not_64_bit" installs the 32-bit victim.exe under the companion's name; the last case uses the
// real companion but leaves the folders out.
const FailureCase kFailures[] = {
    {"missing", L"", "", CompanionSkip::CompanionMissing},
    {"not_64_bit", L"victim.exe", "", CompanionSkip::CompanionNotX64},
    {"silent", L"x64\\fake_companion.exe", "silent", CompanionSkip::CompanionNoAnswer},
    {"crashes_mid_transfer", L"x64\\fake_companion.exe", "crash-transfer", CompanionSkip::CompanionBroken},
    {"stalls_mid_transfer", L"x64\\fake_companion.exe", "stall-transfer", CompanionSkip::CompanionBroken},
    {"system_folders_unknown", L"x64\\ZqCompanion64.exe", "", CompanionSkip::NoSystemFolder, true},
};

// Records each infected module the pass hands over, and touches nothing.
class RecordOnly final : public RemediationStep {
 public:
  // Remediate is noexcept, so an exception from push_back is swallowed here and never reaches
  // std::terminate.
  void Remediate(const InfectedModule& module) noexcept override {
    try {
      calls.push_back({module.processId, module.record, module.path});
    } catch (...) {
    }
  }
  void RemediateMemory(const InfectedMemory&) noexcept override {}
  std::vector<scantest::RemediationCall> calls;
};

// The folders a run fills in before its pass.
void FillFolders(ScanSettings& settings) {
  // Both folders are read from this process's view; under WOW64 GetSystemDirectoryW still gives
  // the System32 path.
  settings.systemFolder = Folder(&::GetSystemDirectoryW);
  settings.windowsFolder = Folder(&::GetWindowsDirectoryW);
}

// The pass over exactly `ids`, remediating through `remediation`.
std::int32_t ScanOnly(scantest::ScanSetup& scan, const std::vector<std::uint32_t>& ids, RemediationStep& remediation) {
  // Zeroing first leaves every slot past the count at zero; ids must fit in the fixed array.
  scan.context.processIds.fill(0);
  std::copy(ids.begin(), ids.end(), scan.context.processIds.begin());
  scan.context.processCount = static_cast<std::uint32_t>(ids.size());
  return ScanProcesses(scan.settings, scan.context,
                       {dataScanModule.DataScanMemoryW, perfMonitorModule, remediation, nullptr});
}

}  // namespace

// The pass ends, the 32-bit process is scanned as always, and every 64-bit
// process is recorded as not scanned with the reason; the 64-bit victim and
// its file are left as they were.
TEST_P(CompanionFailureTest, PassEndsAndReportsThe64BitProcessesNotScanned) {
  const FailureCase& failure = GetParam();
  scantest::ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  // Set even when nothing is placed, so the "missing" case points the pass at a path with no file.
  scan.settings.companionPath = scan.Folder() / L"ZqCompanion64.exe";
  if (!failure.foldersUnknown) FillFolders(scan.settings);
  if (*failure.companion) {
    ASSERT_FALSE(scan.Place(failure.companion, L"ZqCompanion64.exe").empty());
  }
  const std::wstring infected32 = scan.Place(L"marker_a.dll", L"infected32.dll");
  const std::wstring infected64 = scan.Place(L"x64\\marker_a.dll", L"infected64.dll");
  zqtest::Victim victim32({infected32});
  zqtest::Victim victim64({infected64}, X64Path(L"victim.exe"));
  // Loads no extra module, yet it is still a 64-bit process, so it must be reported as not scanned
  // like the infected one.
  zqtest::Victim other64({}, X64Path(L"victim.exe"));
  ASSERT_TRUE(victim32.Started() && victim64.Started() && other64.Started());

  RecordOnly remediation;
  ::SetEnvironmentVariableA("ZQ_FAKE_COMPANION", failure.fakeMode);
  // The 64-bit pids keep their given order in the list, and the expected notScanned order below
  // relies on it.
  EXPECT_TRUE(ScanOnly(scan, {victim64.Pid(), victim32.Pid(), other64.Pid()}, remediation));
  ::SetEnvironmentVariableA("ZQ_FAKE_COMPANION", nullptr);

  const CompanionPassRecord& record = scan.context.companion;
  EXPECT_TRUE(record.underWow64);
  EXPECT_TRUE(record.scanned.empty());
  if (failure.foldersUnknown) {
    EXPECT_FALSE(record.started) << "the companion is not even started";
  }
  const std::vector<std::pair<std::uint32_t, CompanionSkip>> expected = {{victim64.Pid(), failure.reason},
                                                                         {other64.Pid(), failure.reason}};
  EXPECT_EQ(record.notScanned, expected);

  const ScanCoverage& coverage = scan.context.coverage;
  EXPECT_EQ(coverage.processesScanned, 1u) << "the 32-bit process";
  EXPECT_EQ(coverage.processesScannedThroughCompanion, 0u);
  // Both 64-bit processes are counted under this case's reason and also as skipped for other
  // bitness.
  EXPECT_EQ(coverage.processesNotScannedThroughCompanion[static_cast<std::size_t>(failure.reason)], 2u);
  EXPECT_EQ(coverage.processesSkipped[static_cast<std::size_t>(ProcessSkip::OtherBitness)], 2u);
  EXPECT_EQ(coverage.companionStarted, record.started);

  // Only the 32-bit infected module reaches remediation; the 64-bit file must stay byte for byte
  // as copied.
  ASSERT_EQ(remediation.calls.size(), 1u);
  EXPECT_EQ(remediation.calls[0].processId, victim32.Pid());
  EXPECT_TRUE(scantest::SamePath(remediation.calls[0].modulePath, infected32));
  EXPECT_TRUE(scantest::CallsFor(infected64).empty());
  EXPECT_FALSE(victim64.Exited());
  EXPECT_EQ(zqtest::ReadBytes(infected64), zqtest::ReadBytes(X64Path(L"marker_a.dll")));
}

// Each case's name becomes the test-name suffix, e.g. Companions/CompanionFailureTest.missing.
INSTANTIATE_TEST_SUITE_P(Companions, CompanionFailureTest, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Companion64RunTest, PassRecordsThe64BitProcessesItReadThroughTheCompanion) {
  scantest::ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  scan.settings.companionPath = scan.Place(L"x64\\ZqCompanion64.exe", L"ZqCompanion64.exe");
  FillFolders(scan.settings);
  const std::wstring infected64 = scan.Place(L"x64\\marker_a.dll", L"infected64.dll");
  const std::wstring clean64 = scan.Place(L"x64\\clean.dll", L"clean64.dll");
  zqtest::Victim first({infected64, clean64}, X64Path(L"victim.exe"));
  // Both processes load the same two DLLs in opposite orders, so a shared file is met in both.
  zqtest::Victim second({clean64, infected64}, X64Path(L"victim.exe"));
  ASSERT_TRUE(first.Started() && second.Started());

  RecordOnly remediation;
  ASSERT_TRUE(ScanOnly(scan, {first.Pid(), second.Pid()}, remediation));
  const CompanionPassRecord& record = scan.context.companion;
  EXPECT_TRUE(record.started);
  // Scanned pids are recorded in the order the pass was given.
  EXPECT_EQ(record.scanned, (std::vector<std::uint32_t>{first.Pid(), second.Pid()}));
  EXPECT_TRUE(record.notScanned.empty());
  // One record for the file found in both, remediated in each; the clean
  // DLL scanned once; the images counted by the companion's client.
  ASSERT_EQ(scan.context.detections.size(), 1u);
  ASSERT_EQ(remediation.calls.size(), 2u);
  EXPECT_EQ(remediation.calls[0].processId, first.Pid());
  EXPECT_EQ(remediation.calls[1].processId, second.Pid());
  EXPECT_TRUE(scantest::SamePath(scan.context.detections[0]->filePath, infected64));
  EXPECT_EQ(scantest::CallsFor(clean64).size(), 1u);
  EXPECT_EQ(scantest::CallsFor(infected64).size(), 2u);
  // The clean DLL read once and the infected DLL read in each process make at least three images.
  EXPECT_GE(record.stats.imagesRead, 3u);
  EXPECT_GT(record.stats.bytesMoved, 0u);
  const ScanCoverage& coverage = scan.context.coverage;
  EXPECT_TRUE(coverage.companionStarted);
  EXPECT_EQ(coverage.processesScanned, 2u);
  EXPECT_EQ(coverage.processesScannedThroughCompanion, 2u);
  EXPECT_EQ(coverage.modulesScanned, record.stats.imagesRead) << "every image read was scanned";
  // The companion process must be gone once the pass returns.
  EXPECT_FALSE(Running(L"ZqCompanion64.exe")) << "the companion ends with the pass";
}

// A stop during a 64-bit process ends the pass at the next module, the
// process is recorded as stopped, and the companion ends with the pass.
TEST_F(Companion64RunTest, StopDuringA64BitProcessEndsThePassAndTheCompanion) {
  scantest::ScanSetup scan(kSignatures);
  ASSERT_TRUE(scan.Ready());
  scan.settings.companionPath = scan.Place(L"x64\\ZqCompanion64.exe", L"ZqCompanion64.exe");
  FillFolders(scan.settings);
  const std::wstring clean64 = scan.Place(L"x64\\clean.dll", L"clean64.dll");
  zqtest::Victim first({clean64}, X64Path(L"victim.exe"));
  zqtest::Victim second({clean64}, X64Path(L"victim.exe"));
  ASSERT_TRUE(first.Started() && second.Started());

  // The hook runs before the first engine call and requests a stop; the module being scanned still
  // finishes, but no other is read.
  scantest::beforeScan = [&](const scantest::EngineCall&) { scan.context.stopRequested.store(true); };
  RecordOnly remediation;
  ASSERT_TRUE(ScanOnly(scan, {first.Pid(), second.Pid()}, remediation));
  // Cleared so the hook cannot fire in later tests.
  scantest::beforeScan = nullptr;

  EXPECT_EQ(scantest::EngineCalls().size(), 1u) << "the module being scanned is finished, no other is read";
  const CompanionPassRecord& record = scan.context.companion;
  EXPECT_TRUE(record.scanned.empty());
  const std::vector<std::pair<std::uint32_t, CompanionSkip>> expected = {{first.Pid(), CompanionSkip::Stopped}};
  EXPECT_EQ(record.notScanned, expected) << "the second process is never reached";
  // The test expects both processes counted as not reached, while only the first is recorded as
  // Stopped.
  EXPECT_EQ(scan.context.coverage.processesNotReached, 2u);
  EXPECT_EQ(scan.context.coverage.processesNotScannedThroughCompanion[static_cast<std::size_t>(CompanionSkip::Stopped)],
            1u);
  EXPECT_FALSE(Running(L"ZqCompanion64.exe"));
}
