#include "PipeIo.h"

namespace {
// Large images go out in pieces a pipe buffer takes without trouble.
constexpr DWORD kWriteChunk = 1u << 20;
}  // namespace

bool WriteAll(HANDLE pipe, const std::uint8_t* data, std::size_t size) noexcept {
  while (size > 0) {
    const DWORD chunk = size < kWriteChunk ? static_cast<DWORD>(size) : kWriteChunk;
    DWORD written = 0;
    if (!::WriteFile(pipe, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

bool ReadExact(HANDLE pipe, std::uint8_t* data, std::size_t size) noexcept {
  while (size > 0) {
    DWORD read = 0;
    if (!::ReadFile(pipe, data, static_cast<DWORD>(size), &read, nullptr) || read == 0) return false;
    data += read;
    size -= read;
  }
  return true;
}
