// Conversion of UTF-16 text to the narrow code pages that the log file and
// the update component expect.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

// Converts `text` to `codePage` with no default character (CP_THREAD_ACP:
// the calling thread's ANSI code page). Empty optional when the conversion
// fails, so callers can tell "no text" from an empty text.
std::optional<std::string> ToCodePage(std::wstring_view text, UINT codePage);
