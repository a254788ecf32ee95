/*
 * Splits a section into entries and runs single attempts with retries; the file system is never
 * touched here. An entry's first "=" divides key from value, both trimmed. A key of "NUL" makes a
 * Delete of the value; any other key makes a Copy whose destination is the key and whose source is
 * the value. The trimmed whole entry is kept as `text` so that a failed entry can be written back
 * into the list unchanged.
 */
#include "update/RenameList.h"

#include "update/UpdateTiming.h"

#include <cwctype>

namespace {

// "NUL" in any case of its ASCII letters; other letters must match exactly,
// as the system's own pending-rename handling compares them.
bool IsNulDevice(std::wstring_view key) noexcept {
  if (key.size() != 3) return false;
  // Only a to z are shifted by 32 to upper case, so no other character can come to match "NUL".
  const auto upper = [](wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; };
  return upper(key[0]) == L'N' && upper(key[1]) == L'U' && upper(key[2]) == L'L';
}

}  // namespace

std::wstring_view TrimSpace(std::wstring_view text) noexcept {
  while (!text.empty() && std::iswspace(text.front())) text.remove_prefix(1);
  while (!text.empty() && std::iswspace(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<PendingRename> ParsePendingRenames(std::wstring_view section) {
  std::vector<PendingRename> entries;
  // A NUL at the front is the empty entry that ends the list. A last entry without a terminator is
  // taken whole, since find then gives npos.
  while (!section.empty() && section.front() != L'\0') {
    const size_t end = section.find(L'\0');
    const std::wstring_view raw = section.substr(0, end);
    // The next entry starts after this one as it stands, before trimming.
    section.remove_prefix(end == std::wstring_view::npos ? section.size() : end + 1);

    const std::wstring_view text = TrimSpace(raw);
    const size_t equals = text.find(L'=');
    if (equals == std::wstring_view::npos) continue;
    const std::wstring_view key = TrimSpace(text.substr(0, equals));
    const std::wstring_view value = TrimSpace(text.substr(equals + 1));
    if (IsNulDevice(key)) {
      // For example, " nul = old.dll" gives Delete, destination "old.dll", text "nul = old.dll".
      entries.push_back({PendingRename::Kind::Delete, std::wstring(value), {}, std::wstring(text)});
    } else {
      // Further "=" signs stay in the value. For example, "a.dll=new\a.dll" copies "new\a.dll"
      // over "a.dll".
      entries.push_back({PendingRename::Kind::Copy, std::wstring(key), std::wstring(value), std::wstring(text)});
    }
  }
  return entries;
}

bool AttemptWithRetries(const std::function<bool()>& attempt, const std::function<void(DWORD)>& pause) {
  if (attempt()) return true;
  // With kMaxRetries at 20, there are at most 21 attempts and 20 pauses, and no pause follows the
  // last failure.
  for (int retry = 0; retry < updatetiming::kMaxRetries; ++retry) {
    pause(updatetiming::kPauseBeforeRetryMs);
    if (attempt()) return true;
  }
  return false;
}
