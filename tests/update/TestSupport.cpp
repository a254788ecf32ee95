/*
 * Helpers for the update tests that act on real Windows files: a uniquely named temporary folder
 * that removes its whole tree when destroyed, folder creation, reading and writing whole files,
 * copying, narrowing text for messages, running a program to capture its standard output, and
 * waiting for a file's first line. Failures come back as false, an empty string or an unstarted
 * result rather than as exceptions. HandleOwner closes the handles opened here on every return
 * path.
 */
#include "TestSupport.h"

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Treats both null and INVALID_HANDLE_VALUE as empty, since Windows calls mark failure with either
// one. Copying is deleted so each handle is closed only once.
struct HandleOwner {
  HANDLE handle = nullptr;
  explicit HandleOwner(HANDLE h) : handle(h) {}
  HandleOwner(const HandleOwner&) = delete;
  HandleOwner& operator=(const HandleOwner&) = delete;
  ~HandleOwner() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

// Everything before the last backslash: "C:\a\b.txt" gives "C:\a". With no backslash, rfind gives
// npos and the whole path comes back.
std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

}  // namespace

TempFolder::TempFolder(const std::wstring& tag) {
  static std::atomic<unsigned> counter{0};
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  // The process id and an atomic counter keep folders from parallel test processes, and several
  // folders in one process, apart. The trailing backslash lets callers append a name directly.
  path_ = std::wstring(temp) + L"zq-" + tag + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
          std::to_wstring(counter++) + L"\\";
  MakeFolders(path_);
}

TempFolder::~TempFolder() {
  // SHFileOperationW wants a list ended by two NULs and no trailing backslash; c_str supplies the
  // second NUL.
  std::wstring from = path_.substr(0, path_.size() - 1);
  from.push_back(L'\0');
  SHFILEOPSTRUCTW operation{};
  operation.wFunc = FO_DELETE;
  operation.pFrom = from.c_str();
  // No progress, confirmation or error dialogs, so a failed removal never blocks the test run.
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  ::SHFileOperationW(&operation);
}

// Each '/' becomes '\' and every other byte is widened as it is; a leading '/' gains "Z:", so
// "/tmp/x" gives "Z:\tmp\x".
std::wstring FromBuildPath(const char* path) {
  std::wstring wide;
  for (const char* p = path; *p; ++p) wide.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
  // Wine maps the Linux root to drive Z:.
  return path[0] == '/' ? L"Z:" + wide : wide;
}

bool MakeFolders(const std::wstring& folder) {
  // Starting at index 3 skips "C:\", then each prefix is created in turn: "C:\a\b" creates "C:\a",
  // then "C:\a\b". Errors such as a folder already existing are ignored; only the final attribute
  // check decides the result.
  for (size_t at = folder.find(L'\\', 3); at != std::wstring::npos; at = folder.find(L'\\', at + 1)) {
    ::CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
  }
  ::CreateDirectoryW(folder.c_str(), nullptr);
  return ::GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WriteText(const std::wstring& path, const std::string& bytes) {
  // CREATE_ALWAYS truncates an existing file; no sharing while it is written.
  HandleOwner file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (file.handle == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // A short write counts as a failure.
  return ::WriteFile(file.handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

std::string ReadText(const std::wstring& path) {
  // Wide sharing lets the read succeed while the code under test holds the file open. A missing
  // file reads as an empty string, the same as an empty file.
  HandleOwner file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
  if (file.handle == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char chunk[4096];
  DWORD read = 0;
  while (::ReadFile(file.handle, chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
  return bytes;
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool CopyInto(const std::wstring& from, const std::wstring& to) {
  return MakeFolders(FolderOf(to)) && ::CopyFileW(from.c_str(), to.c_str(), FALSE);
}

std::string Ansi(const std::wstring& text) {
  // A length of -1 makes the size include the terminating NUL. On failure, a one-character buffer
  // still leaves pop_back something to remove, giving an empty string.
  const int needed = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(needed > 0 ? needed : 1), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, narrow.data(), needed, nullptr, nullptr);
  narrow.pop_back();
  return narrow;
}

RunResult RunProgram(const std::wstring& program, const std::wstring& arguments) {
  RunResult result;
  // The pipe is made inheritable, then its read end is taken back, so the child inherits only the
  // write end.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return result;
  HandleOwner reader(readEnd);
  HandleOwner writer(writeEnd);
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  // Standard error and input pass through from the test process; only standard output is captured.
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  // The program goes quoted as the first token, since the child reads its arguments from this
  // line; CreateProcessW may write into the buffer, hence the mutable string.
  std::wstring commandLine = L"\"" + program + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
    return result;
  }
  result.started = true;
  HandleOwner processHandle(process.hProcess);
  HandleOwner threadHandle(process.hThread);
  // Our copy of the write end must go, or the pipe never reports its end.
  ::CloseHandle(writer.handle);
  // Cleared so HandleOwner does not close it a second time.
  writer.handle = nullptr;

  char chunk[4096];
  DWORD read = 0;
  while (::ReadFile(readEnd, chunk, sizeof chunk, &read, nullptr) && read > 0) result.output.append(chunk, read);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  ::GetExitCodeProcess(process.hProcess, &result.exitCode);
  return result;
}

// Returns the first line without its \n or \r\n, so "ok\r\n" gives "ok", or an empty string once
// limitMs has passed. It watches the file's folder for name, size and write changes.
std::string WaitForLine(const std::wstring& path, DWORD limitMs) {
  struct WatchOwner {
    HANDLE handle;
    ~WatchOwner() {
      if (handle != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(handle);
    }
  } watch{::FindFirstChangeNotificationW(FolderOf(path).c_str(), FALSE,
                                         FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                                             FILE_NOTIFY_CHANGE_LAST_WRITE)};
  const ULONGLONG deadline = ::GetTickCount64() + limitMs;
  for (;;) {
    const std::string text = ReadText(path);
    const size_t end = text.find('\n');
    if (end != std::string::npos) return text.substr(0, end > 0 && text[end - 1] == '\r' ? end - 1 : end);
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return {};
    // The notification wakes us on the write; the short bound only guards
    // against a change that fell between the read above and the re-arming.
    const DWORD wait = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 250));
    if (watch.handle != INVALID_HANDLE_VALUE) {
      // A signalled notification must be re-armed before the next wait; without a notification,
      // the loop polls every 250 ms at most.
      if (::WaitForSingleObject(watch.handle, wait) == WAIT_OBJECT_0) ::FindNextChangeNotification(watch.handle);
    } else {
      ::Sleep(wait);
    }
  }
}
