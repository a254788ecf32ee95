/*
 * Locates the suite's files from the executable's folder, tests for files and folders, and turns
 * Windows error codes into short messages. HostFolder keeps a trailing backslash so callers append
 * names directly. SystemErrorText trims FormatMessageW's line break and final period. It also
 * fills or removes unfilled "%1" inserts.
 */
#include "HostPaths.h"

#include "win/ModuleFileName.h"
#include "win/UniqueHandle.h"

#include <windows.h>

std::wstring HostFolder() {
  const std::wstring path = ModuleFileName(nullptr);
  // Only a backslash is searched for here, unlike FileNamePart, which also accepts a slash.
  const std::size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring{} : path.substr(0, slash + 1);
}

bool FileExists(const std::wstring& path) noexcept {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A missing or unreadable path yields INVALID_FILE_ATTRIBUTES, so both cases give false.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool FolderExists(const std::wstring& path) noexcept {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring_view FileNamePart(std::wstring_view path) noexcept {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring_view::npos ? path : path.substr(separator + 1);
}

std::wstring SystemErrorText(unsigned long error) {
  wchar_t* text = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  const UniqueLocalMemory owner(text);
  std::wstring message = length > 0 ? std::wstring(text, length) : std::wstring{};
  // Trims trailing line breaks, spaces and periods, for example "Access is denied.\r\n" becomes
  // "Access is denied".
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  // Some system texts carry an unfilled insert ("Bad EXE format for %1").
  for (std::size_t insert = message.find(L" for %1"); insert != std::wstring::npos; insert = message.find(L" for %1")) {
    message.erase(insert, 7);
  }
  for (std::size_t insert = message.find(L"%1"); insert != std::wstring::npos; insert = message.find(L"%1")) {
    message.replace(insert, 2, L"the file");
  }
  // With no text from the system, the number itself is shown, for example "error 5".
  if (message.empty()) message = L"error " + std::to_wstring(error);
  return message;
}
