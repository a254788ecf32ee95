// Remediation of modules found in real victim processes: which process is
// terminated, which is spared, and what happens to the file afterwards.
#include "RemedyFixture.h"

#include "module/ModuleState.h"
#include "remedy/ProcessTermination.h"
#include "remedy/Remediation.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace remedytest;
using zqtest::FileExists;
using zqtest::TempFolder;
using zqtest::Victim;

constexpr LONG kStatusSuccess = 0;
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusAccessDenied = static_cast<LONG>(0xC0000022);

// Answers to the critical-process question, standing in for ntdll.
template <LONG Status, ULONG Critical>
LONG NTAPI AnswerCritical(HANDLE, ULONG infoClass, void* info, ULONG length, ULONG*) {
  if (infoClass != 29 || length != sizeof(ULONG)) return kStatusInvalidInfoClass;
  if (Status >= 0) *static_cast<ULONG*>(info) = Critical;
  return Status;
}

// Infected copies of a marker DLL in a folder of this test, victims that load
// them, and a quarantine folder of its own.
class ProcessTest : public ::testing::Test {
 protected:
  TempFolder files_;
  TempFolder quarantine_;
  RemedyContext context_;
  ModuleListing listing_{perfMonitorModule};

  static void SetUpTestSuite() { ASSERT_TRUE(perfMonitorModule.Load(nullptr)); }
  void TearDown() override {
    queryInformationProcess = nullptr;
    listing_.Release();
  }

  std::wstring InfectedCopy(const std::wstring& name) {
    const std::wstring path = files_ / name;
    EXPECT_TRUE(zqtest::CopyTo(zqtest::BinPath(L"marker_a.dll"), path));
    return path;
  }
  // Remediates `record` as the pass does right after scanning `modulePath`
  // in the victim: the pass holds the victim open for its module listing.
  std::int32_t RemediateIn(const Victim& victim, DetectionRecord& record, const std::wstring& modulePath) {
    EXPECT_TRUE(listing_.Open(victim.Pid()));
    PrepareContext(context_, quarantine_.Path(), modulePath, victim.Pid());
    return Remediate(&record, context_, listing_);
  }
};

TEST_F(ProcessTest, VictimIsTerminatedAndItsModuleQuarantinedAndDeleted) {
  const std::wstring dll = InfectedCopy(L"zqr_victim.dll");
  const auto original = zqtest::ReadBytes(dll);
  Victim victim({dll});
  ASSERT_TRUE(victim.Started()) << victim.StartOutput();
  DetectionRecord record = MakeRecord(dll);

  EXPECT_EQ(RemediateIn(victim, record, dll), 1);
  EXPECT_TRUE(victim.Exited(0)) << "remediation returns once the process has ended";
  EXPECT_EQ(record.outcome, OutcomeDeleted);
  EXPECT_FALSE(FileExists(dll));
  EXPECT_EQ(Unscrambled(quarantine_ / L"zqr_victim.dll.mvr"), original);
}

// One record, found in one process and then in a later one of the same pass:
// each visit terminates the process being visited; the first deletion fails
// (the later process still maps the file), the second succeeds, and the file
// keeps one quarantine copy.
TEST_F(ProcessTest, FileFoundAgainInALaterProcessIsRemediatedAgain) {
  const std::wstring dll = InfectedCopy(L"zqr_shared.dll");
  const auto original = zqtest::ReadBytes(dll);
  Victim first({dll});
  Victim second({dll});
  ASSERT_TRUE(first.Started() && second.Started());
  DetectionRecord record = MakeRecord(dll);

  EXPECT_EQ(RemediateIn(first, record, dll), 0);
  EXPECT_TRUE(first.Exited(0));
  EXPECT_FALSE(second.Exited(0));
  EXPECT_EQ(record.outcome, OutcomeDeleteFailed);

  EXPECT_EQ(RemediateIn(second, record, dll), 1);
  EXPECT_TRUE(second.Exited(0));
  EXPECT_EQ(record.outcome, OutcomeDeleted);
  EXPECT_FALSE(FileExists(dll));
  // Each remediation made a copy of its own; none replaced the other.
  EXPECT_EQ(FilesIn(quarantine_.Path()), (std::vector<std::wstring>{L"zqr_shared.dll.2.mvr", L"zqr_shared.dll.mvr"}));
  EXPECT_EQ(Unscrambled(quarantine_ / L"zqr_shared.dll.mvr"), original);
  EXPECT_EQ(Unscrambled(quarantine_ / L"zqr_shared.dll.2.mvr"), original);
}

struct TerminationCase {
  const char* label;
  // The path the pass reports as the module (the record's file is always the
  // victim's DLL: no system file is ever touched).
  std::function<std::wstring(const RemedyContext&, const std::wstring& dll)> modulePath;
  NtQueryInformationProcessFn criticalAnswer;  // null: this system's own answer
  bool otherScannedProcess;                    // the pass's handle is another process's
  bool terminated;
};

std::wstring TheDll(const RemedyContext&, const std::wstring& dll) { return dll; }

const TerminationCase kTerminationCases[] = {
    {"ordinary module, this system's answer", TheDll, nullptr, false, true},
    {"protected image in other letters",
     [](const RemedyContext& c, const std::wstring&) { return c.systemFolder + L"\\SERVICES.EXE"; }, nullptr, false,
     false},
    {"explorer below the Windows folder",
     [](const RemedyContext& c, const std::wstring&) { return c.windowsFolder + L"\\explorer.exe"; }, nullptr, false,
     false},
    {"explorer below the system folder",
     [](const RemedyContext& c, const std::wstring&) { return c.systemFolder + L"\\explorer.exe"; }, nullptr, false,
     true},
    {"critical process", TheDll, &AnswerCritical<kStatusSuccess, 1>, false, false},
    {"answered not critical", TheDll, &AnswerCritical<kStatusSuccess, 0>, false, true},
    {"question unknown to the system", TheDll, &AnswerCritical<kStatusInvalidInfoClass, 0>, false, true},
    {"question refused", TheDll, &AnswerCritical<kStatusAccessDenied, 0>, false, false},
    {"id is not the scanned process", TheDll, nullptr, true, false},
};

class Termination : public ProcessTest, public ::testing::WithParamInterface<TerminationCase> {};

// A spared process keeps the file mapped: the copy is made, the deletion
// fails, and the record says so.
TEST_P(Termination, ProcessIsTerminatedOnlyWhenThatIsSafe) {
  const TerminationCase& test = GetParam();
  const std::wstring dll = InfectedCopy(L"zqr_term.dll");
  Victim victim({dll});
  Victim bystander({});
  ASSERT_TRUE(victim.Started() && bystander.Started());
  queryInformationProcess = test.criticalAnswer;
  DetectionRecord record = MakeRecord(dll);

  PrepareContext(context_, quarantine_.Path(), L"", victim.Pid());
  context_.modulePath = test.modulePath(context_, dll);
  ASSERT_TRUE(listing_.Open(test.otherScannedProcess ? bystander.Pid() : victim.Pid()));
  const std::int32_t result = Remediate(&record, context_, listing_);

  EXPECT_EQ(victim.Exited(0), test.terminated);
  EXPECT_FALSE(bystander.Exited(0));
  EXPECT_EQ(record.outcome, test.terminated ? OutcomeDeleted : OutcomeDeleteFailed);
  EXPECT_EQ(result, test.terminated ? 1 : 0);
  EXPECT_EQ(FileExists(dll), !test.terminated);
  EXPECT_TRUE(FileExists(quarantine_ / L"zqr_term.dll.mvr"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Termination, ::testing::ValuesIn(kTerminationCases),
                         [](const auto& info) { return zqtest::ParamName(info.param.label); });

// The host's own process, visited in place (0) or under its own id, is never
// terminated; the file steps still run.
TEST_F(ProcessTest, HostsOwnProcessIsNeverTerminated) {
  const std::wstring dll = InfectedCopy(L"zqr_own.dll");
  UniqueLibrary loaded(::LoadLibraryW(dll.c_str()));
  ASSERT_TRUE(loaded);
  for (const DWORD processId : {0ul, ::GetCurrentProcessId()}) {
    DetectionRecord record = MakeRecord(dll);
    ASSERT_TRUE(listing_.Open(processId));
    PrepareContext(context_, quarantine_.Path(), dll, processId);
    EXPECT_EQ(Remediate(&record, context_, listing_), 0);
    EXPECT_EQ(record.outcome, OutcomeDeleteFailed) << processId;
  }
  EXPECT_TRUE(FileExists(quarantine_ / L"zqr_own.dll.mvr"));
  loaded.reset();
  EXPECT_TRUE(::DeleteFileW(dll.c_str()));
}

TEST(ProtectedImage, OnlyTheSevenImagesInTheirOwnFolderWhateverTheAsciiCase) {
  const std::wstring system = L"C:\\windows\\system32";
  const std::wstring windows = L"C:\\windows";
  const std::pair<std::wstring, bool> cases[] = {
      {system + L"\\csrss.exe", true},
      {L"C:\\Windows\\System32\\CSRSS.EXE", true},
      {system + L"\\lsass.exe", true},
      {system + L"\\services.exe", true},
      {system + L"\\smss.exe", true},
      {system + L"\\winlogon.exe", true},
      {system + L"\\svchost.exe", true},
      {windows + L"\\EXPLORER.exe", true},
      {system + L"\\explorer.exe", false},
      {windows + L"\\csrss.exe", false},
      {system + L"\\lsass.exe.bak", false},
      {system + L"\\sub\\lsass.exe", false},
      {system + L"\\\u00ECsass.exe", false},
      {L"", false},
      {L"\\csrss.exe", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(IsProtectedImage(path, system, windows), expected) << std::string(path.begin(), path.end());
  }
}

TEST_F(ProcessTest, AnOrdinaryProcessIsNotCriticalByThisSystemsAnswer) {
  Victim victim({});
  ASSERT_TRUE(victim.Started());
  EXPECT_FALSE(IsCriticalProcess(victim.Process()));
}

}  // namespace
