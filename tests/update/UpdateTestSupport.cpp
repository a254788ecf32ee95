#include "UpdateTestSupport.h"

#include <algorithm>

namespace {

std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

}  // namespace

std::wstring FromBuildPath(const char* path) {
  std::wstring wide;
  for (const char* p = path; *p; ++p) wide.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
  // Wine maps the Linux root to drive Z:.
  return path[0] == '/' ? L"Z:" + wide : wide;
}

std::string Ansi(const std::wstring& text) {
  const int needed = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(needed > 0 ? needed : 1), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, narrow.data(), needed, nullptr, nullptr);
  narrow.pop_back();
  return narrow;
}

std::string WaitForLine(const std::wstring& path, DWORD limitMs) {
  const UniqueChangeNotification watch(::FindFirstChangeNotificationW(
      FolderOf(path).c_str(), FALSE,
      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE));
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
    if (watch) {
      if (::WaitForSingleObject(watch.get(), wait) == WAIT_OBJECT_0) ::FindNextChangeNotification(watch.get());
    } else {
      ::Sleep(wait);
    }
  }
}
