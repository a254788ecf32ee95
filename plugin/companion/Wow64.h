// What the plug-in, a 32-bit DLL, needs to know about running on 64-bit
// Windows (WoW64): whether it does, which processes are 64-bit, whether a
// file is a 64-bit program, and how to reach the files that 64-bit processes
// load from the system folder.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

// Where the companion lives, relative to the host executable's folder.
inline constexpr wchar_t kCompanionRelativePath[] = L"zq\\kernel\\ZqCompanion64.exe";

// True when this 32-bit process runs on 64-bit Windows.
bool IsRunningUnderWow64() noexcept;

// True when `process` (opened with at least PROCESS_QUERY_LIMITED_INFORMATION)
// is a 64-bit process; only meaningful when IsRunningUnderWow64().
bool IsNative64BitProcess(HANDLE process) noexcept;

// True when `path` names an x86-64 program image (PE32+ for AMD64).
bool IsX64Image(const std::wstring& path) noexcept;

// The path under which this 32-bit process reaches the file that a 64-bit
// process loaded from `nativePath`. Windows redirects a 32-bit process's
// system folder to SysWOW64, so "C:\Windows\System32\x.dll" opened from
// here would be the 32-bit namesake; the alias "<windows>\Sysnative" names
// the real system folder and is never redirected. Other paths are the same
// in both views and come back as they are. Folders compare with ASCII
// letters folded. May throw std::bad_alloc.
std::wstring PathFrom32BitView(std::wstring_view nativePath, std::wstring_view systemFolder,
                               std::wstring_view windowsFolder);

// "<windows>\Sysnative": the 64-bit system folder as this process names it.
std::wstring NativeSystemFolder(std::wstring_view windowsFolder);
