// What the plug-in, a 32-bit DLL, needs to know about running on 64-bit
// Windows (WoW64): whether it does, which processes are 64-bit, whether a
// file is a 64-bit program, and how to reach the files that 64-bit processes
// load from the system folder.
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

// Within its scope, this thread's file paths name what a 64-bit process sees:
// "C:\Windows\System32\x.dll" is the 64-bit file, not its SysWOW64 namesake
// that a 32-bit process is redirected to. Windows keeps the redirection per
// thread, so the scope must not leave the thread, and nothing in it may load
// a library (the loader would find 64-bit system DLLs).
class ScopedNativeFileView {
 public:
  // With `wanted` false nothing changes.
  explicit ScopedNativeFileView(bool wanted) noexcept;
  ~ScopedNativeFileView();
  ScopedNativeFileView(const ScopedNativeFileView&) = delete;
  ScopedNativeFileView& operator=(const ScopedNativeFileView&) = delete;

  bool Active() const noexcept { return active_; }

 private:
  PVOID previous_ = nullptr;
  bool active_ = false;
};
