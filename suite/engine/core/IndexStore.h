// The index section of a library (FORMAT.md, "Stored index"): what
// BuildIndex chose for each signature and how it ordered each table, written
// by the compiler and read back by the loader instead of choosing again.
// Everything the scan needs beyond that (pre-check values, filters, table
// slots, ...) is derived on load by the same code that builds an index, and
// every stored value is checked against the patterns first.
#pragma once

#include <cstdint>
#include <string>

#include "ByteIO.h"
#include "Database.h"

namespace zq::detail {

// Layout of the index section this engine writes and reads. Changed
// whenever the stored tables change: a library whose index has another
// layout loads as if it had none (its index is built on load).
inline constexpr std::uint32_t kIndexLayout = 2;
inline constexpr std::uint32_t kNoStoredIndex = 0;

// Writes the index section of `db`, whose index BuildIndex built.
void WriteIndex(const Database& db, ByteWriter& out);

enum class IndexSection {
  Loaded,   // db's index is complete
  Absent,   // none stored, or of another layout: the caller builds it
  Invalid,  // `why` says what is wrong
};

// Reads the index section, the rest of the payload, for the patterns
// already read into `db`.
IndexSection ReadIndex(Cursor& in, Database& db, std::string& why);

}  // namespace zq::detail
