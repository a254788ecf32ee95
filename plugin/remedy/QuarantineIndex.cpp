#include "remedy/QuarantineIndex.h"

#include "win/UniqueHandle.h"
#include "common/WideText.h"
#include "QuarantineFormat.h"
#include "QuarantineIndexFormat.h"

#include <windows.h>

#include <array>
#include <cstdio>

namespace {

// Size and SHA-256 of the original bytes behind a quarantine copy.
bool HashCopy(const std::wstring& copyPath, QuarantineIndexEntry& entry) {
  UniqueFile copy(::CreateFileW(copyPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!copy) return false;
  Sha256 hash;
  std::array<std::uint8_t, 16 * 1024> block;
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(copy.get(), block.data(), static_cast<DWORD>(block.size()), &read, nullptr)) return false;
    if (read == 0) break;
    ScrambleQuarantineBytes(block.data(), read);
    hash.Update(std::span(block.data(), read));
    entry.size += read;
  }
  entry.sha256 = Sha256::Hex(hash.Finish());
  return true;
}

std::string UtcNow() {
  SYSTEMTIME now{};
  ::GetSystemTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond);
  return text;
}

// True when the file is empty or ends in "\n"; a line cut short by a crash
// must be ended before the next one is appended, or both would be lost.
bool EndsWithLineBreak(HANDLE index) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(index, &size) || size.QuadPart == 0) return true;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(size.QuadPart - 1);
  at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
  char last = 0;
  DWORD read = 0;
  return !::ReadFile(index, &last, 1, &read, &at) || read != 1 || last == '\n';
}

bool AppendLine(const std::wstring& indexPath, const std::string& line) {
  // Append-only access: every write lands at the end, even when another
  // process appends at the same time.
  UniqueFile index(::CreateFileW(indexPath.c_str(), FILE_APPEND_DATA | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!index) return false;
  const std::string text = EndsWithLineBreak(index.get()) ? line : "\n" + line;
  DWORD written = 0;
  return ::WriteFile(index.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size() && ::FlushFileBuffers(index.get());
}

}  // namespace

bool RecordQuarantineCopy(const std::wstring& quarantineFolder, const std::wstring& copyName,
                          const std::wstring& originalPath, const std::wstring& signature, std::uint32_t processId,
                          std::string* sha256) noexcept {
  try {
    QuarantineIndexEntry entry;
    auto copy = ToCodePage(copyName, CP_UTF8);
    auto original = ToCodePage(originalPath, CP_UTF8);
    auto name = ToCodePage(signature, CP_UTF8);
    if (!copy || !original || !name) return false;
    entry.copyName = std::move(*copy);
    entry.originalPath = std::move(*original);
    entry.signature = std::move(*name);
    entry.processId = processId;
    if (!HashCopy(quarantineFolder + copyName, entry)) return false;
    if (sha256 != nullptr) *sha256 = entry.sha256;
    entry.time = UtcNow();
    return AppendLine(quarantineFolder + std::wstring(kQuarantineIndexFileName), FormatQuarantineIndexLine(entry));
  } catch (...) {
    return false;  // out of memory: the copy stays, without its line
  }
}
