// The plug-in's end of the companion's pipe: a duplex named pipe opened for
// overlapped I/O, so that every read and write waits a bounded time. A
// companion that stalls cannot hold the scan pass; one that dies breaks the
// pipe, which ends the waiting read at once.
#pragma once

#include <windows.h>

#include "win/UniqueHandle.h"

#include <cstddef>
#include <cstdint>

class PipeChannel {
 public:
  // Creates the pipe under a fresh name and connects `clientEnd` to it: an
  // inheritable handle for the companion, opened for plain blocking I/O.
  // False when the name is taken (someone else created it first).
  bool Create(UniqueFile& clientEnd) noexcept;

  // Exactly `size` bytes, or false: the time ran out at `deadline` (a
  // GetTickCount64 value), the pipe broke, or the channel is closed.
  bool Write(const std::uint8_t* data, std::size_t size, ULONGLONG deadline) noexcept;
  bool Read(std::uint8_t* data, std::size_t size, ULONGLONG deadline) noexcept;

  void Close() noexcept;
  bool IsOpen() const noexcept { return static_cast<bool>(pipe_); }

 private:
  // One overlapped ReadFile/WriteFile of at most `size` bytes; 0 on failure.
  DWORD Transfer(bool write, std::uint8_t* data, DWORD size, ULONGLONG deadline) noexcept;

  UniqueFile pipe_;
  UniqueHandle done_;  // manual-reset event of the overlapped operations
};
