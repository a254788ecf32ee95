/*
 * Converts UTF-16 text to a narrow code page, to UTF-8, and back. NarrowFromWide sends UTF-8 to
 * Utf8FromWide. For any other code page it goes through Convert, which calls WideCharToMultiByte
 * twice (once to size the output, once to fill it), with best-fit disabled and missing characters
 * tracked. If the code page rejects those flags, it retries plainly. Utf8FromWide walks code
 * points with ForEachCodePoint and encodes them with AppendUtf8. WideFromUtf8 decodes with
 * DecodeAt and writes U+FFFD for each byte that starts no valid sequence.
 */
#include "record/TextConversion.h"

#include <windows.h>

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// Converts with `flags`; asks whether a character was missing only where the
// system allows the question (never for UTF-8 or UTF-7).
std::optional<NarrowText> Convert(std::wstring_view text, UINT codePage, DWORD flags, bool askMissing) {
  const int length = static_cast<int>(text.size());
  const char fallback[2] = {kMissingCharacter, '\0'};
  const char* defaultChar = askMissing ? fallback : nullptr;
  BOOL missing = FALSE;
  BOOL* usedDefault = askMissing ? &missing : nullptr;
  // With no output buffer, the call returns the byte count needed; zero or less means failure.
  const int needed = ::WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0, defaultChar, usedDefault);
  if (needed <= 0) return std::nullopt;
  NarrowText narrow;
  narrow.text.assign(static_cast<std::size_t>(needed), '\0');
  // The fill must produce exactly the size measured before, or the result is discarded.
  if (::WideCharToMultiByte(codePage, flags, text.data(), length, narrow.text.data(), needed, defaultChar,
                            usedDefault) != needed) {
    return std::nullopt;
  }
  // When askMissing is false, missing stays FALSE, so the result reports exact.
  narrow.exact = !missing;
  return narrow;
}

}  // namespace

std::optional<NarrowText> NarrowFromWide(std::wstring_view text, std::uint32_t codePage) {
  // An empty input returns here, because WideCharToMultiByte would return 0 for it, and Convert
  // would read that as failure.
  if (text.empty()) return NarrowText{};
  if (codePage == CP_UTF8) return NarrowText{Utf8FromWide(text), true};
  if (auto narrow = Convert(text, codePage, WC_NO_BEST_FIT_CHARS, true)) return narrow;
  // Code pages that refuse the flag (the stateful ones, and the thread's ANSI
  // code page where that is UTF-8) have no look-alikes to avoid.
  const DWORD error = ::GetLastError();
  // Only a rejected flag is retried; any other error, such as an unknown code page, gives nullopt.
  if (error != ERROR_INVALID_FLAGS && error != ERROR_INVALID_PARAMETER) return std::nullopt;
  return Convert(text, codePage, 0, false);
}

void AppendUtf8(std::string& out, std::uint32_t codePoint) {
  // For example, U+00E9 takes the two-byte branch: 0xC0|3 gives 0xC3 and 0x80|0x29 gives 0xA9.
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

std::string Utf8FromWide(std::wstring_view text) {
  std::string out;
  // Each UTF-16 unit yields at least one byte, so the input length is a lower bound.
  out.reserve(text.size());
  ForEachCodePoint(
      text, [&out](std::uint32_t codePoint, bool unpaired) { AppendUtf8(out, unpaired ? kReplacement : codePoint); });
  return out;
}

namespace {

void AppendUtf16(std::wstring& out, std::uint32_t codePoint) {
  if (codePoint < 0x10000) {
    out.push_back(static_cast<wchar_t>(codePoint));
    return;
  }
  // For example, U+1F600 leaves 0xF600, which splits into 0xD83D and 0xDE00.
  codePoint -= 0x10000;
  out.push_back(static_cast<wchar_t>(0xD800 + (codePoint >> 10)));
  out.push_back(static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF)));
}

// The code point of the sequence at `at` and its length; 0 length when the
// bytes are no (generalised) UTF-8. Overlong forms are refused.
std::pair<std::uint32_t, std::size_t> DecodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  std::uint32_t codePoint = 0;
  std::uint32_t minimum = 0;
  // Continuation bytes (0x80..0xBF) and leads from 0xF8 up match no pattern and fail.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text fails.
  if (at + length > text.size()) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogate values
  // are not refused, so a three-byte encoded surrogate comes back as one UTF-16 unit.
  if (codePoint < minimum || codePoint > 0x10FFFF) return {0, 0};
  return {codePoint, length};
}

}  // namespace

std::wstring WideFromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [codePoint, length] = DecodeAt(text, at);
    if (length == 0) {
      out.push_back(static_cast<wchar_t>(kReplacement));
      // Only one byte is skipped, so the next byte is decoded on its own: E2 41 gives U+FFFD and
      // then 'A'.
      ++at;
      continue;
    }
    AppendUtf16(out, codePoint);
    at += length;
  }
  return out;
}
