// ZqUpdate.exe, the suite's updater. The plug-in starts it, minimised and
// without arguments, when the update component reports an update due.
//
// Every start is recorded in "ZqUpdate.log" beside the program (local time,
// process id, arguments), so that the suite and its tests can tell that and
// when it ran. Fetching a package is the download service's business; once
// one is unpacked, the service runs
//   ZqUpdate.exe /install <package folder> <path of WyMemScan.dll>
// to put it in place through the plug-in's EndingUpdate, and the outcome is
// recorded as a second line. A GUI-subsystem program, so that starting it
// never opens a console window.
#include "PendingInstall.h"
#include "win/ModuleFileName.h"
#include "win/UniqueHandle.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::wstring OwnFolder() {
  std::wstring path = ModuleFileName(nullptr);
  if (path.empty()) return {};
  path.erase(path.rfind(L'\\') + 1);
  return path;
}

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

// "<local time> pid=<id> <what>\r\n"
std::string Record(const std::wstring& what) {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u pid=%lu ", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                static_cast<unsigned long>(::GetCurrentProcessId()));
  return stamp + ToUtf8(what) + "\r\n";
}

// The outcome of "/install <package> <plug-in>"; empty for any other start.
std::wstring RunCommand() {
  int count = 0;
  LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) return {};
  const UniqueLocalMemory argumentsOwner(arguments);
  std::wstring outcome;
  if (count >= 2 && _wcsicmp(arguments[1], L"/install") == 0) {
    if (count != 4) {
      outcome = L"install failed: usage: /install <package folder> <path of WyMemScan.dll>";
    } else {
      const std::wstring failure = InstallPackage(arguments[2], arguments[3]);
      outcome = failure.empty() ? L"installed" : L"install failed: " + failure;
    }
  }
  return outcome;
}

bool AppendRecord(const std::wstring& logPath, const std::string& record) {
  // Shared for writing: several updaters started close together must all be
  // recorded. One WriteFile per record keeps each line whole.
  const UniqueFile log(::CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log) return false;
  DWORD written = 0;
  return ::WriteFile(log.get(), record.data(), static_cast<DWORD>(record.size()), &written, nullptr) &&
         written == record.size();
}

// `--version` and `--help` answer on standard output (the caller's console
// when there is no redirection) and start nothing.
bool AnswerInformationRequest(std::wstring_view arguments) {
  const bool version = arguments == L"--version";
  if (!version && arguments != L"--help") return false;
  const std::wstring text =
      version ? std::wstring(L"ZqUpdate " ZQ_VERSION L" (" ZQ_PRODUCT L"), updater of the suite\n")
              : std::wstring(
                    L"Usage: ZqUpdate                      record a start (the plug-in starts it so)\n"
                    L"       ZqUpdate /install PACKAGE PLUGIN  put an unpacked package in place through\n"
                    L"                                     the plug-in's EndingUpdate\n"
                    L"       ZqUpdate --version | --help\n"
                    L"Every start is recorded in ZqUpdate.log beside the program.\n");
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if ((out == nullptr || out == INVALID_HANDLE_VALUE) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
    out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  }
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
  DWORD written = 0;
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    ::WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  }
  return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR arguments, int) {
  try {
    if (AnswerInformationRequest(arguments ? arguments : L"")) return 0;
    const std::wstring folder = OwnFolder();
    if (folder.empty()) return 2;
    const std::wstring logPath = folder + L"ZqUpdate.log";
    if (!AppendRecord(logPath, Record(L"args=" + std::wstring(arguments ? arguments : L"")))) return 1;
    const std::wstring outcome = RunCommand();
    if (outcome.empty()) return 0;
    AppendRecord(logPath, Record(outcome));
    return outcome == L"installed" ? 0 : 3;
  } catch (...) {
    return 2;
  }
}
