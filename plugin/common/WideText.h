// Conversion of UTF-16 text to a narrow code page, for callers that only
// need the text: the suite's one conversion (record/TextConversion.h), whose
// characters missing from the code page become '?', never look-alikes.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

// Converts `text` to `codePage` (CP_THREAD_ACP: the calling thread's ANSI
// code page). Empty optional when the code page is unknown, so callers can
// tell "no text" from an empty text.
std::optional<std::string> ToCodePage(std::wstring_view text, UINT codePage);
