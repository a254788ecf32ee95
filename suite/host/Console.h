// Text output to the terminal, a file or a pipe, and the progress bar.
//
// Encoding: text is UTF-16 inside the host. A console gets it through
// WriteConsoleW, so it shows in the console's own encoding whatever the code
// pages are. Anything else (a file, a pipe, a Unix terminal under Wine that is
// not attached as a console) gets UTF-8: JSON readers expect it, and it is
// what a Unix terminal and most log collectors speak. The ANSI code page
// would lose every character outside it (the log's Chinese labels under 1252).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

class OutputStream {
 public:
  explicit OutputStream(DWORD standardHandle) noexcept;

  // A console or a character device: someone is probably watching.
  bool IsTerminal() const noexcept { return terminal_; }
  void Write(std::wstring_view text) const noexcept;

 private:
  HANDLE handle_ = nullptr;
  bool console_ = false;
  bool terminal_ = false;
};

// "[#########-----------]  12/40 processes  0:07": `done` of `total`
// (total 0: nothing listed yet), elapsed time as m:ss.
std::wstring FormatProgressLine(std::int32_t done, std::int32_t total, std::uint64_t elapsedMs);

// "m:ss" (or "h:mm:ss" from one hour on).
std::wstring FormatElapsed(std::uint64_t elapsedMs);

// Draws the progress line in place, on a terminal only.
class ProgressBar {
 public:
  explicit ProgressBar(const OutputStream& out, bool enabled) noexcept : out_(out), enabled_(enabled) {}
  ~ProgressBar() { Clear(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Draw(std::int32_t done, std::int32_t total, std::uint64_t elapsedMs);
  // Leaves the last drawn line in place, marked when the run was stopped
  // there, and moves to the next line for the summary.
  void Finish(bool stopped);
  // Removes the line so that the summary starts on a clean one.
  void Clear();

 private:
  const OutputStream& out_;
  bool enabled_;
  std::size_t drawnWidth_ = 0;
};
