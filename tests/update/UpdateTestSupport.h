// Helpers of the update tests on top of the shared test helpers: paths handed
// over by the build, ANSI text, and waiting for the updater's record.
#pragma once

#include "TestSupport.h"

#include <windows.h>

#include <string>

// A temporary folder whose path() ends in a backslash, as the update tests
// join names onto it.
class TempFolder : public zqtest::TempFolder {
 public:
  explicit TempFolder(const std::wstring& tag) : zqtest::TempFolder(L"zq-" + tag), path_(Path() + L"\\") {}
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

using zqtest::MakeFolders;
using zqtest::ReadText;
using zqtest::RunProgram;
using zqtest::WriteText;
using RunResult = zqtest::ProgramResult;

inline bool Exists(const std::wstring& path) { return zqtest::FileExists(path); }
inline bool CopyInto(const std::wstring& from, const std::wstring& to) { return zqtest::CopyTo(from, to); }

// A path given by the build (a Linux path under Wine) as a Windows path.
std::wstring FromBuildPath(const char* path);

// `text` in the process's ANSI code page.
std::string Ansi(const std::wstring& text);

// Waits until the file `path` holds a line ended by "\n", watching its folder
// for changes; at most `limitMs`. The line's text, or empty.
std::string WaitForLine(const std::wstring& path, DWORD limitMs);
