// File, folder and process helpers for the update tests: real temporary
// folders, real files, real child processes.
#pragma once

#include <windows.h>

#include <string>

// A folder of its own below the temporary folder, deleted with its content
// when the owner goes.
class TempFolder {
public:
  explicit TempFolder(const std::wstring& tag);
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  // The folder, ending in a backslash.
  const std::wstring& path() const { return path_; }

private:
  std::wstring path_;
};

// A path given by the build (a Linux path under Wine) as a Windows path.
std::wstring FromBuildPath(const char* path);

// Creates every folder along `folder`.
bool MakeFolders(const std::wstring& folder);
bool WriteText(const std::wstring& path, const std::string& bytes);
// Empty when the file cannot be read.
std::string ReadText(const std::wstring& path);
bool Exists(const std::wstring& path);
// Copies `from` to `to`, creating the folders of `to`.
bool CopyInto(const std::wstring& from, const std::wstring& to);
// `text` in the process's ANSI code page.
std::string Ansi(const std::wstring& text);

struct RunResult {
  bool started = false;
  DWORD exitCode = 0;
  std::string output;  // everything the program wrote to its standard output
};
// Runs `program` with `arguments` and waits for it, collecting its output
// until the pipe closes.
RunResult RunProgram(const std::wstring& program, const std::wstring& arguments);

// Waits until the file `path` holds a line ended by "\n", watching its folder
// for changes; at most `limitMs`. The line's text, or empty.
std::string WaitForLine(const std::wstring& path, DWORD limitMs);
