/*
 * Routes the host's UTF-16 text to one standard handle and draws a one-line progress bar over it.
 * OutputStream decides once, at construction, whether the handle is a console, which gets
 * WriteConsoleW, or anything else, which gets UTF-8 bytes through WriteFile. ProgressBar redraws
 * its line in place with a leading carriage return and remembers the widest line it has drawn.
 * Finish and Clear use that width both to tell whether anything is on screen and to blank it. The
 * destructor clears, so a bar that was never finished does not leave half a line under later
 * output.
 */
#include "Console.h"

#include <algorithm>
#include <cwchar>

// A process started without a standard handle gets null or INVALID_HANDLE_VALUE; both become
// nullptr so that Write needs only one test.
OutputStream::OutputStream(DWORD standardHandle) noexcept : handle_(::GetStdHandle(standardHandle)) {
  if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
    handle_ = nullptr;
    return;
  }
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a real console handle, and that result alone picks
  // WriteConsoleW over UTF-8 bytes in Write.
  console_ = ::GetConsoleMode(handle_, &mode) != FALSE;
  // Under Wine a Unix terminal may reach the program as a character device
  // rather than as a console; it is a terminal all the same.
  terminal_ = console_ || ::GetFileType(handle_) == FILE_TYPE_CHAR;
}

void OutputStream::Write(std::wstring_view text) const noexcept {
  if (handle_ == nullptr || text.empty()) return;
  DWORD written = 0;
  if (console_) {
    ::WriteConsoleW(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  const int size = static_cast<int>(text.size());
  // The first call, with no buffer, only measures the UTF-8 byte count; the second call fills a
  // string of exactly that size.
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return;
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), bytes, nullptr, nullptr);
  ::WriteFile(handle_, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

std::wstring FormatElapsed(std::uint64_t elapsedMs) {
  // Milliseconds are truncated to whole seconds: 65999 ms gives "1:05", and 3725000 ms gives 3725
  // s, which prints as "1:02:05".
  const std::uint64_t seconds = elapsedMs / 1000;
  wchar_t text[32];
  if (seconds >= 3600) {
    std::swprintf(text, 32, L"%llu:%02llu:%02llu", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::swprintf(text, 32, L"%llu:%02llu", seconds / 60, seconds % 60);
  }
  return text;
}

std::wstring FormatProgressLine(std::int32_t done, std::int32_t total, std::uint64_t elapsedMs) {
  constexpr int kBarWidth = 30;
  total = std::max(total, 0);
  done = std::clamp(done, 0, total);
  // With done 12 and total 40, this gives 12 * 30 / 40 = 9 '#' and 21 '-'. The long long product
  // keeps done * 30 from overflowing int, and total 0 leaves the bar all dashes.
  const int filled = total == 0 ? 0 : static_cast<int>(static_cast<long long>(done) * kBarWidth / total);
  std::wstring line = L"[";
  line.append(static_cast<std::size_t>(filled), L'#');
  line.append(static_cast<std::size_t>(kBarWidth - filled), L'-');
  line += L"] ";
  wchar_t counts[64];
  std::swprintf(counts, 64, L"%4d/%d processes  ", done, total);
  line += counts;
  line += FormatElapsed(elapsedMs);
  return line;
}

void ProgressBar::Draw(std::int32_t done, std::int32_t total, std::uint64_t elapsedMs) {
  if (!enabled_) return;
  std::wstring line = FormatProgressLine(done, total, elapsedMs);
  const std::size_t width = line.size();
  // Pad over a longer previous line instead of clearing it first: no flicker.
  if (width < drawnWidth_) line.append(drawnWidth_ - width, L' ');
  out_.Write(L"\r" + line);
  // The width kept is the widest ever drawn, not the last, so Clear blanks everything a longer
  // earlier line left behind.
  drawnWidth_ = std::max(drawnWidth_, width);
}

void ProgressBar::Finish(bool stopped) {
  // A width of 0 means nothing has been drawn since the last Finish or Clear, so no stray line
  // break is written.
  if (!enabled_ || drawnWidth_ == 0) return;
  out_.Write(stopped ? L"  stopped\n" : L"\n");
  drawnWidth_ = 0;
}

void ProgressBar::Clear() {
  if (!enabled_ || drawnWidth_ == 0) return;
  // The trailing carriage return puts the cursor back at column 0 so the next text overwrites the
  // blanks.
  out_.Write(L"\r" + std::wstring(drawnWidth_, L' ') + L"\r");
  drawnWidth_ = 0;
}
