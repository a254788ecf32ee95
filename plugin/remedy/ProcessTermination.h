// Ending the process in which an infected module was found, and the checks
// that keep remediation from ending a process it must not end.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string_view>

// The process to end and what is known about it.
struct TerminationTarget {
  std::uint32_t processId;       // 0: the host's own process
  std::wstring_view modulePath;  // the file the infected module was mapped from
  // The scan pass's handle of the process it listed under `processId`.
  HANDLE scannedProcess;
  std::wstring_view systemFolder;
  std::wstring_view windowsFolder;
};

// One of the seven Windows system images whose process is never terminated:
// csrss, lsass, services, smss, winlogon and svchost below `systemFolder`,
// explorer below `windowsFolder`. Compared like the scan pass compares paths
// (ASCII letters folded), since a path written in other letters names the
// same file.
bool IsProtectedImage(std::wstring_view modulePath, std::wstring_view systemFolder,
                      std::wstring_view windowsFolder) noexcept;

// ntdll's NtQueryInformationProcess, typed from its documented declaration.
using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE process, ULONG infoClass, void* info, ULONG length,
                                                 ULONG* returnedLength);

// Where the critical-process question is sent. Null until the first use,
// which resolves it from ntdll. Tests put a function of their own here to
// give the answers that Wine cannot give.
extern NtQueryInformationProcessFn queryInformationProcess;

// True when ending `process` would bring the system down, or when that
// cannot be ruled out. A system that does not know the question at all
// (STATUS_INVALID_INFO_CLASS or STATUS_NOT_IMPLEMENTED, as under Wine, or no
// such entry point) has no critical processes: not critical. Any other
// failure (no rights, for instance) counts as critical.
bool IsCriticalProcess(HANDLE process) noexcept;

// Terminates the target's process, unless it is the host's own process,
// runs a protected image or is critical, and waits (bounded) until it has
// ended so that its files can be deleted. Only the process that the scan
// pass opened is terminated: the process found under the id now must have
// the creation time of `scannedProcess`, else the id has been reused and
// nothing is done. True when the scanned process has ended (by this call or
// before it); false when it was spared or could not be ended.
bool TerminateScannedProcess(const TerminationTarget& target) noexcept;
