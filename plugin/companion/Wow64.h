// What the 32-bit plug-in needs to know about running on 64-bit Windows
// (WoW64) to use its companion: whether it does, which processes are 64-bit,
// and whether a file is a 64-bit program. How it reaches the files of 64-bit
// processes is common/Wow64Paths.h.
#pragma once

#include <windows.h>

#include <string>

// Where the companion lives, relative to the host executable's folder.
inline constexpr wchar_t kCompanionRelativePath[] = L"zq\\kernel\\ZqCompanion64.exe";

// True when this 32-bit process runs on 64-bit Windows.
bool IsRunningUnderWow64() noexcept;

// True when `process` (opened with at least PROCESS_QUERY_LIMITED_INFORMATION)
// is a 64-bit process; only meaningful when IsRunningUnderWow64().
bool IsNative64BitProcess(HANDLE process) noexcept;

// True when `path` names an x86-64 program image (PE32+ for AMD64).
bool IsX64Image(const std::wstring& path) noexcept;
