// The companion's end of the plug-in's pipe (the real companion and the
// test's misbehaving one): opening it, and blocking reads and writes of whole
// byte runs.
#pragma once

#include <windows.h>

#include "win/UniqueHandle.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Opens the pipe the command line names,
//   --pipe \\.\pipe\<name> --peer <process id of the plug-in's host>
// and checks that the process serving it is that peer: a pipe of that name
// served by anyone else is never spoken to. Empty otherwise.
UniqueFile ConnectToPlugIn(int argc, wchar_t** argv) noexcept;

// False when the pipe breaks before all `size` bytes are through.
bool WriteAll(HANDLE pipe, const std::uint8_t* data, std::size_t size) noexcept;
bool ReadExact(HANDLE pipe, std::uint8_t* data, std::size_t size) noexcept;

inline bool Send(HANDLE pipe, const std::vector<std::uint8_t>& message) noexcept {
  return WriteAll(pipe, message.data(), message.size());
}
