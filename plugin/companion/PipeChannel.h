// The plug-in's end of the companion's pipe: a duplex named pipe opened for
// overlapped I/O, so that every read and write waits a bounded time. A
// companion that stalls cannot hold the scan pass; one that dies breaks the
// pipe, which ends the waiting read at once.
#pragma once

#include <windows.h>

#include "win/UniqueHandle.h"

#include <cstddef>
#include <cstdint>
#include <string>

class PipeChannel {
 public:
  // Creates the pipe under a fresh name (returned in `name`), one instance,
  // open to the current user only, with no handle of it inheritable: the
  // companion connects by name. False when the name is taken (someone else
  // created it first) or the pipe cannot be made.
  bool Create(std::wstring& name) noexcept;
  // Waits until `deadline` for the companion to connect, then checks that
  // the process at the other end is `peerProcessId`: whoever else connects
  // first is refused, and the channel closed.
  bool AcceptPeer(DWORD peerProcessId, ULONGLONG deadline) noexcept;

  // Exactly `size` bytes, or false: the time ran out at `deadline` (a
  // GetTickCount64 value), the pipe broke, or the channel is closed.
  bool Write(const std::uint8_t* data, std::size_t size, ULONGLONG deadline) noexcept;
  bool Read(std::uint8_t* data, std::size_t size, ULONGLONG deadline) noexcept;

  void Close() noexcept;
  bool IsOpen() const noexcept { return static_cast<bool>(pipe_); }

 private:
  // Waits for the overlapped operation started on the pipe until `deadline`;
  // a late one is cancelled and waited for before the call returns.
  bool Await(OVERLAPPED& operation, ULONGLONG deadline, DWORD& moved) noexcept;
  // One overlapped ReadFile/WriteFile of at most `size` bytes; 0 on failure.
  DWORD Transfer(bool write, std::uint8_t* data, DWORD size, ULONGLONG deadline) noexcept;

  UniqueFile pipe_;
  UniqueHandle done_;  // manual-reset event of the overlapped operations
};
