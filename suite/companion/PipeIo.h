// Blocking reads and writes of whole byte runs on the companion's end of the
// pipe (the real companion and the test's misbehaving one).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// False when the pipe breaks before all `size` bytes are through.
bool WriteAll(HANDLE pipe, const std::uint8_t* data, std::size_t size) noexcept;
bool ReadExact(HANDLE pipe, std::uint8_t* data, std::size_t size) noexcept;

inline bool Send(HANDLE pipe, const std::vector<std::uint8_t>& message) noexcept {
  return WriteAll(pipe, message.data(), message.size());
}
