// The suite's one set of UTF-16 conversions: to UTF-8 for records and JSON,
// back from UTF-8, and to a narrow code page for the log and the update
// component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A character that the target code page lacks is written as this byte, never
// as a look-alike: '?' can be no part of a Windows file name, so a reader of
// the narrow text sees that a name was changed, and no path can be mistaken
// for another file's.
inline constexpr char kMissingCharacter = '?';

struct NarrowText {
  std::string text;
  bool exact = true;  // false: some character became kMissingCharacter
};

// `text` in `codePage` (CP_THREAD_ACP: the calling thread's ANSI code page),
// without best-fit look-alikes. A code page that takes no such flag (UTF-8,
// and the few stateful ones) is converted plainly: it either represents a
// character or the conversion fails. Empty when the code page is unknown to
// the system.
std::optional<NarrowText> NarrowFromWide(std::wstring_view text, std::uint32_t codePage);

// Exact UTF-8. An unpaired surrogate, which Windows names may hold, has no
// UTF-8 form and becomes U+FFFD; writers that must keep it (JSON) escape it.
std::string Utf8FromWide(std::wstring_view text);

// The inverse, also for the encoded surrogates that a JSON reader yields for
// a \u escape of an unpaired surrogate, so that such a name comes back
// exactly. Bytes that are no UTF-8 become U+FFFD each.
std::wstring WideFromUtf8(std::string_view text);

// Calls `emit(codePoint, unpaired)` for each character of UTF-16 text; a
// surrogate pair is one code point, an unpaired surrogate comes with
// `unpaired` set.
template <typename Emit>
void ForEachCodePoint(std::wstring_view text, Emit&& emit) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < text.size()) {
      const std::uint32_t next = static_cast<std::uint16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        emit(0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00), false);
        ++i;
        continue;
      }
    }
    emit(c, c >= 0xD800 && c <= 0xDFFF);
  }
}

// Appends the UTF-8 bytes of one code point (a surrogate too, as three bytes).
void AppendUtf8(std::string& out, std::uint32_t codePoint);
