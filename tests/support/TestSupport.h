// Helpers for tests that work with real files, folders and processes under
// Wine: temporary folders, fixture paths, victim processes, suite layouts.
#pragma once

#include "win/UniqueHandle.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zqtest {

// Folder of the running test program, with a trailing backslash. Every
// program and DLL of the build sits there (marker_a.dll, victim.exe, ...).
std::wstring BinFolder();
std::wstring BinPath(const std::wstring& fileName);

// A fresh folder below the prefix's temp folder, deleted with its content
// when the owner goes out of scope. Path() ends without a backslash.
class TempFolder {
 public:
  // `prefix` starts the folder's name (it may hold non-ASCII letters, for
  // tests of how paths are converted).
  explicit TempFolder(const std::wstring& prefix = L"zqtest");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::wstring& Path() const { return path_; }
  std::wstring operator/(const std::wstring& relative) const { return path_ + L"\\" + relative; }

 private:
  std::wstring path_;
};

bool FileExists(const std::wstring& path);
// Every name in `folder` (files and folders, without "." and ".."), sorted:
// a leftover temporary file shows.
std::vector<std::wstring> NamesIn(const std::wstring& folder);
std::vector<std::uint8_t> ReadBytes(const std::wstring& path);
bool WriteBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes);
bool WriteText(const std::wstring& path, const std::string& text);
std::string ReadText(const std::wstring& path);
// Creates every missing folder of `path`.
bool MakeFolders(const std::wstring& path);
// Copies `from` to `to`, creating the destination's folders.
bool CopyTo(const std::wstring& from, const std::wstring& to);
void DeleteTree(const std::wstring& path);

// A victim process (victim.exe) that loads the given DLLs and waits until
// Release() closes its stdin or it is terminated.
class Victim {
 public:
  // Starts `exe` (default victim.exe) loading `dlls`; waits for its "ready"
  // line. Started() is false when it could not start or load a DLL.
  explicit Victim(const std::vector<std::wstring>& dlls, const std::wstring& exe = BinPath(L"victim.exe"));
  ~Victim();
  Victim(const Victim&) = delete;
  Victim& operator=(const Victim&) = delete;

  bool Started() const { return started_; }
  const std::string& StartOutput() const { return output_; }
  DWORD Pid() const { return pid_; }
  HANDLE Process() const { return process_.get(); }
  // True when the process has ended within `milliseconds`.
  bool Exited(DWORD milliseconds = 0) const;
  // Lets the victim end by itself (closes its stdin) and waits for it.
  void Release();

 private:
  UniqueHandle process_;
  UniqueHandle stdinWrite_;
  DWORD pid_ = 0;
  bool started_ = false;
  std::string output_;
};

// Runs a program to its end and returns what it wrote to stdout.
struct ProgramResult {
  bool started = false;
  DWORD exitCode = 0;
  std::string output;
};
// Starts Wine's desktop process, once, with no standard handles of this
// process: a child that would otherwise start it hands it its own output
// handles, which then stay open as long as the prefix. RunProgram calls it;
// call it before starting children with redirected output by other means.
void StartDesktopDetached();

ProgramResult RunProgram(const std::wstring& exe, const std::wstring& arguments, DWORD timeoutMs = 120000);

// Text library for the fixture engine: "sig NAME HEX" lines.
std::string FixtureLibrary(const std::vector<std::pair<std::string, std::string>>& signatures,
                           const std::string& blockEvent = {});

// A GoogleTest parameter name made of `text`: ASCII letters and digits are
// kept, every other run of characters becomes one underscore (none at either
// end). Empty when `text` has no letter or digit.
std::string ParamName(std::string_view text);
std::string ParamName(std::wstring_view text);
// "R<index>" followed by "_" and ParamName(text) when that is not empty: a
// name unique within a table whose rows carry no label of their own.
std::string RowName(std::size_t index, std::wstring_view text);

}  // namespace zqtest
