#include "remedy/ProcessTermination.h"

#include "common/Paths.h"
#include "common/Wow64Paths.h"
#include "win/ProcessEnded.h"
#include "win/UniqueHandle.h"

#include <array>
#include <string>

NtQueryInformationProcessFn queryInformationProcess = nullptr;

namespace {

// Only what termination needs: a process that grants these but not all
// rights is still ended. Without the full query right the critical-process
// question may go unanswered, and the process then counts as critical.
constexpr DWORD kTerminateAndQuery = PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | SYNCHRONIZE;
constexpr DWORD kTerminateAndQueryLimited = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
constexpr ULONG kProcessBreakOnTermination = 29;
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
// A terminated process keeps its module files mapped until it has really
// gone, and deleting a mapped file fails. Ending takes about a millisecond
// (17 ms at worst measured under Wine); a process that takes longer keeps
// its file, and the record says it was not cleaned.
constexpr DWORD kTerminationWaitMs = 100;

enum class ImageFolder { System, Windows };

struct ProtectedImage {
  const wchar_t* name;
  ImageFolder folder;
};

constexpr std::array<ProtectedImage, 7> kProtectedImages{{
    {L"\\csrss.exe", ImageFolder::System},
    {L"\\lsass.exe", ImageFolder::System},
    {L"\\services.exe", ImageFolder::System},
    {L"\\smss.exe", ImageFolder::System},
    {L"\\winlogon.exe", ImageFolder::System},
    {L"\\svchost.exe", ImageFolder::System},
    {L"\\explorer.exe", ImageFolder::Windows},
}};

bool EqualsFolderPlusName(std::wstring_view path, std::wstring_view folder, std::wstring_view name) noexcept {
  return path.size() == folder.size() + name.size() && EqualPathsAsciiNoCase(path.substr(0, folder.size()), folder) &&
         EqualPathsAsciiNoCase(path.substr(folder.size()), name);
}

NtQueryInformationProcessFn ResolveQueryInformationProcess() noexcept {
  if (queryInformationProcess == nullptr) {
    // ntdll is mapped into every process: no load, nothing to free.
    queryInformationProcess =
        GetProc<NtQueryInformationProcessFn>(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess");
  }
  return queryInformationProcess;
}

bool CreationTime(HANDLE process, FILETIME& created) noexcept {
  FILETIME exited{}, kernel{}, user{};
  return ::GetProcessTimes(process, &created, &exited, &kernel, &user) != FALSE;
}

// The process opened by id now is the one that the scan pass opened: same
// id and same creation time. A process that ended meanwhile keeps its id as
// long as the pass holds its handle, so this only fails on a reused id or
// when the pass's handle is not that process's.
bool IsScannedProcess(HANDLE opened, DWORD processId, HANDLE scanned) noexcept {
  if (scanned == nullptr || ::GetProcessId(scanned) != processId) return false;
  FILETIME openedCreated{}, scannedCreated{};
  return CreationTime(opened, openedCreated) && CreationTime(scanned, scannedCreated) &&
         ::CompareFileTime(&openedCreated, &scannedCreated) == 0;
}

// The module being remediated runs a protected image, in this process's view
// of the system folder or in that of the other bitness as this process
// reaches it: Sysnative for a 64-bit process read through the 32-bit
// plug-in's companion, SysWOW64 for a 32-bit process read by the 64-bit
// plug-in. When that second path cannot be formed, the module counts as
// protected: a process left running is the safe side.
bool IsProtectedModule(const TerminationTarget& target) noexcept {
  if (IsProtectedImage(target.modulePath, target.systemFolder, target.windowsFolder)) return true;
  try {
    return IsProtectedImage(target.modulePath, OtherBitnessSystemFolder(target.windowsFolder), target.windowsFolder);
  } catch (...) {
    return true;
  }
}

}  // namespace

bool IsProtectedImage(std::wstring_view modulePath, std::wstring_view systemFolder,
                      std::wstring_view windowsFolder) noexcept {
  for (const ProtectedImage& image : kProtectedImages) {
    const std::wstring_view folder = image.folder == ImageFolder::System ? systemFolder : windowsFolder;
    if (EqualsFolderPlusName(modulePath, folder, image.name)) return true;
  }
  return false;
}

bool IsCriticalProcess(HANDLE process) noexcept {
  const NtQueryInformationProcessFn query = ResolveQueryInformationProcess();
  if (query == nullptr) return false;
  ULONG breakOnTermination = 0;
  const LONG status =
      query(process, kProcessBreakOnTermination, &breakOnTermination, sizeof(breakOnTermination), nullptr);
  if (status >= 0) return breakOnTermination != 0;
  return status != kStatusInvalidInfoClass && status != kStatusNotImplemented;
}

namespace {

UniqueHandle OpenForTermination(DWORD processId) noexcept {
  UniqueHandle process(::OpenProcess(kTerminateAndQuery, FALSE, processId));
  if (!process && ::GetLastError() == ERROR_ACCESS_DENIED) {
    process.reset(::OpenProcess(kTerminateAndQueryLimited, FALSE, processId));
  }
  return process;
}

}  // namespace

bool TerminateScannedProcess(const TerminationTarget& target) noexcept {
  const DWORD processId = target.processId;
  // The host's own process (visited as 0 or under its id) would end with the
  // run unfinished: no deletion, no log totals, no final status.
  if (processId == 0 || processId == ::GetCurrentProcessId()) return false;
  if (IsProtectedModule(target)) return false;
  if (HasEnded(target.scannedProcess)) return true;

  const UniqueHandle process = OpenForTermination(processId);
  if (!process) return HasEnded(target.scannedProcess);
  if (!IsScannedProcess(process.get(), processId, target.scannedProcess) || IsCriticalProcess(process.get())) {
    return false;
  }
  if (!::TerminateProcess(process.get(), 0)) return false;
  ::WaitForSingleObject(process.get(), kTerminationWaitMs);
  return true;
}
