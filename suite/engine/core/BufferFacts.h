// What the scanner needs to know about a buffer before matching: which
// target types it is, and where its entry point and sections (PE, ELF) lie
// in the buffer's layout, as the Windows loader reads them (FORMAT.md, "PE
// layouts"). Nothing here trusts the buffer: a header field that points
// outside it, a section table that does not fit, or an entry point the data
// does not hold makes the buffer "not a usable PE" and every offset relative
// to its headers unresolvable.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Pattern.h"
#include "zqengine.h"

namespace zq::detail {

struct PeSection {
  std::uint64_t start = 0;  // in the buffer's layout
  std::uint64_t size = 0;   // bytes of its data the buffer holds from `start`
};

struct BufferFacts {
  bool pe = false;  // MZ header with a PE signature at e_lfanew
  bool elf = false;
  bool machO = false;
  bool text = false;  // only printable ASCII and common white space
  // Entry point and sections, read from PE headers (either layout) or ELF
  // headers (file layout only); set only when those lie inside the buffer.
  bool layoutKnown = false;
  bool entryKnown = false;
  std::uint64_t entry = 0;  // entry point in the buffer's layout
  std::vector<PeSection> sections;

  bool Applies(std::uint8_t targetType) const;
};

void ExamineBuffer(std::span<const std::uint8_t> buffer, Layout layout, BufferFacts& facts);

// Allowed match starts of a pattern with a relative offset; false when the
// offset cannot be resolved on this buffer.
bool ResolveWindow(const OffsetSpec& offset, std::size_t bufferSize, const BufferFacts& facts, std::uint64_t& first,
                   std::uint64_t& last);

}  // namespace zq::detail
