// ZqUpdate.exe, the suite's updater. The plug-in starts it, minimised and
// without arguments, when the update component reports an update due.
//
// Fetching and installing a new library is the suite's download service's
// business; this program records every start in "ZqUpdate.log" beside
// itself (local time, process id, arguments), so that the suite and its
// tests can tell that and when it ran. A GUI-subsystem program, so that
// starting it never opens a console window.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

class FileOwner {
public:
  explicit FileOwner(HANDLE handle) noexcept : handle_(handle) {}
  FileOwner(const FileOwner&) = delete;
  FileOwner& operator=(const FileOwner&) = delete;
  ~FileOwner() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  HANDLE get() const noexcept { return handle_; }

private:
  HANDLE handle_;
};

std::wstring OwnFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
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

std::string StartRecord(const wchar_t* arguments) {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u pid=%lu args=", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                static_cast<unsigned long>(::GetCurrentProcessId()));
  return stamp + ToUtf8(arguments ? arguments : L"") + "\r\n";
}

bool AppendRecord(const std::wstring& logPath, const std::string& record) {
  // Shared for writing: several updaters started close together must all be
  // recorded. One WriteFile per record keeps each line whole.
  FileOwner log(::CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (log.get() == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  return ::WriteFile(log.get(), record.data(), static_cast<DWORD>(record.size()), &written, nullptr) &&
         written == record.size();
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR arguments, int) {
  try {
    const std::wstring folder = OwnFolder();
    if (folder.empty()) return 2;
    return AppendRecord(folder + L"ZqUpdate.log", StartRecord(arguments)) ? 0 : 1;
  } catch (...) {
    return 2;
  }
}
