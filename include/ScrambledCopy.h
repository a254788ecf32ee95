// Copying a file's bytes through the quarantine scramble: the plug-in uses it
// to write quarantine files, restore tools to read them back (the operation
// is its own inverse).
#pragma once

#include "QuarantineFormat.h"

#include <windows.h>

#include <cstdint>
#include <span>

// Streams `source` into `target` through `block`, scrambled in place. Any
// failed read or write, or a short write, fails the copy (a partial copy is
// no copy), with the failing call's error in GetLastError().
inline bool CopyScrambled(HANDLE source, HANDLE target, std::span<std::uint8_t> block) noexcept {
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(source, block.data(), static_cast<DWORD>(block.size()), &read, nullptr)) return false;
    if (read == 0) return true;
    ScrambleQuarantineBytes(block.data(), read);
    DWORD written = 0;
    if (!::WriteFile(target, block.data(), read, &written, nullptr)) return false;
    if (written != read) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
  }
}
