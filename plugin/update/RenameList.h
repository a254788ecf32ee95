// The replacement list that an update leaves behind ("install\WinInit.ini",
// section "rename"), in the pending-rename form of the Windows start-up file
// WININIT.INI: "NUL=path" deletes path, "destination=source" copies source
// over destination. Kept apart from the file system so that the parsing and
// the retry policy can be exercised without it; InstallStep carries entries
// out.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct PendingRename {
  enum class Kind { Delete, Copy };
  Kind kind = Kind::Copy;
  std::wstring destination;  // the file deleted, or the file copied over
  std::wstring source;       // empty for Delete
  std::wstring text;         // the entry as the list held it, trimmed
};

// The entries of a section as GetPrivateProfileSectionW lays it out: each
// entry NUL-terminated, the list ended by an empty entry or by the end of
// `section`, whichever comes first. An entry without "=" yields nothing.
std::vector<PendingRename> ParsePendingRenames(std::wstring_view section);

// `text` without the white space (as iswspace classifies it) at both ends.
std::wstring_view TrimSpace(std::wstring_view text) noexcept;

// Runs `attempt` until it succeeds, at most 1 + updatetiming::kMaxRetries
// times, calling `pause` with the retry pause before each retry. True when
// an attempt succeeded.
bool AttemptWithRetries(const std::function<bool()>& attempt, const std::function<void(DWORD)>& pause);
