/*
 * Reads the quarantine folder: lists copy files by their extension, reads and parses the whole
 * index file, and builds the listing text from both. Folders are joined by plain concatenation, so
 * each one passed in must already end in a backslash. Lookups take a copy's last index line, while
 * the listing keeps the order in which names first appear. Names are matched without regard to
 * letter case throughout.
 */
#include "QuarantineStore.h"

#include "HostPaths.h"

#include "win/PathRules.h"
#include "win/UniqueHandle.h"
#include "QuarantineFormat.h"

#include <windows.h>

#include <algorithm>
#include <set>

namespace {

// Upper-cases a copy of the text so it can key a std::set without regard to case.
std::wstring Upper(std::wstring text) {
  if (!text.empty()) ::CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// Copy files in `folder` (names ending in .mvr), sorted.
std::vector<std::wstring> CopiesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  // When nothing matches or the folder is missing, the handle is invalid and the list comes back
  // empty.
  const UniqueFind search(::FindFirstFileW((folder + L"*").c_str(), &found));
  if (!search) return names;
  do {
    const std::wstring_view name = found.cFileName;
    // A name no longer than the extension, such as the extension alone, is not taken as a copy.
    const bool copy = name.size() > kQuarantineFileExtension.size() &&
                      SameName(name.substr(name.size() - kQuarantineFileExtension.size()), kQuarantineFileExtension);
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && copy) names.emplace_back(name);
  } while (::FindNextFileW(search.get(), &found));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::wstring QuarantineFolder(const std::wstring& hostFolder) { return hostFolder + L"virBackup\\"; }

std::wstring QuarantineIndexPath(const std::wstring& folder) { return folder + std::wstring(kQuarantineIndexFileName); }

std::uint64_t FileSizeOf(const std::wstring& path) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  // Joins the two 32-bit halves: high part 1 with low part 0 gives 4294967296.
  return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

std::optional<std::string> ReadWholeFile(const std::wstring& path) {
  // Write sharing lets the index be read while another handle has it open for writing.
  UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::nullopt;
  std::string bytes;
  char block[16 * 1024];
  DWORD read = 0;
  while (::ReadFile(file.get(), block, sizeof block, &read, nullptr) && read > 0) bytes.append(block, read);
  return bytes;
}

QuarantineIndex ReadQuarantineIndex(const std::wstring& folder, std::size_t offset) {
  const std::optional<std::string> bytes = ReadWholeFile(QuarantineIndexPath(folder));
  return bytes ? ParseQuarantineIndex(*bytes, offset) : QuarantineIndex{};
}

const QuarantineIndexEntry* FindIndexEntry(const QuarantineIndex& index, std::wstring_view copyName) {
  for (auto entry = index.entries.rbegin(); entry != index.entries.rend(); ++entry) {
    // Walks from the back, so the last line for a copy wins.
    if (SameName(FromUtf8(entry->copyName), copyName)) return &*entry;
  }
  return nullptr;
}

std::wstring FromUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::wstring FormatQuarantineList(const std::wstring& folder) {
  const QuarantineIndex index = ReadQuarantineIndex(folder);
  const std::vector<std::wstring> copies = CopiesIn(folder);
  std::wstring text = L"Quarantine " + folder + L"\n";
  if (copies.empty() && index.entries.empty()) return text + L"  (empty)\n";
  // Newest line per copy name, in the order the copies were first made.
  std::vector<std::wstring> listed;
  std::set<std::wstring> seen;
  for (const QuarantineIndexEntry& entry : index.entries) {
    const std::wstring name = FromUtf8(entry.copyName);
    // Index lines a.mvr, b.mvr, A.MVR list a.mvr then b.mvr, each once and under its first
    // spelling.
    if (seen.insert(Upper(name)).second) listed.push_back(name);
  }
  for (const std::wstring& name : listed) {
    // Each listed name came from an entry, so this always finds one; for a.mvr above it is the
    // A.MVR line.
    const QuarantineIndexEntry& entry = *FindIndexEntry(index, name);
    const bool present = FileExists(folder + name);
    text += L"  " + name + (present ? L"" : L"  (copy missing)") + L"\n";
    text += L"    from:        " + FromUtf8(entry.originalPath) + L"\n";
    text += L"    signature:   " + FromUtf8(entry.signature) + L"\n";
    text += L"    quarantined: " + FromUtf8(entry.time) + L" from process " + std::to_wstring(entry.processId) + L"\n";
    text += L"    size:        " + std::to_wstring(entry.size) + L" bytes, SHA-256 " + FromUtf8(entry.sha256) + L"\n";
  }
  for (const std::wstring& copy : copies) {
    // A copy whose upper-cased name no index line carries is shown as unchecked.
    if (seen.count(Upper(copy)) == 0)
      text += L"  " + copy + L"  (not in the index: unchecked, restore needs --unchecked)\n";
  }
  if (index.damagedLines > 0) {
    text += L"  " + std::to_wstring(index.damagedLines) + L" damaged index line(s) skipped\n";
  }
  return text;
}
