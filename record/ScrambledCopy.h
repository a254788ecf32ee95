// Copying a file's bytes through the quarantine scramble: the plug-in uses it
// to write quarantine files, restore tools to read them back (the operation
// is its own inverse). Either way the copy measures the original bytes, the
// unscrambled side, in the same pass: a hash taken by reading a copy back
// could never catch a copy that was wrong from the start.
#pragma once

#include "record/Sha256.h"

#include <windows.h>

#include <cstdint>
#include <span>

// Which side of a scrambled copy holds the original bytes.
enum class ScrambleDirection {
  Quarantine,  // source: the original file; target: the quarantine copy
  Restore      // source: the quarantine copy; target: the original again
};

// Size and SHA-256 of the original bytes that went through a copy.
struct OriginalBytes {
  Sha256 hash;
  std::uint64_t size = 0;
};

// Streams `source` into `target` through `block`, scrambled in place, and
// measures the original bytes into `original`. Any failed read or write, or
// a short write, fails the copy (a partial copy is no copy), with the
// failing call's error in GetLastError().
bool CopyScrambled(HANDLE source, HANDLE target, std::span<std::uint8_t> block, ScrambleDirection direction,
                   OriginalBytes& original) noexcept;
