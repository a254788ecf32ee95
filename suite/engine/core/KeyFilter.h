// Shared verification of the signatures behind one long key.
//
// Signatures that share an atom and the bytes its pre-checks compare
// (they differ only in nibbles, in sets, or after a run of `??`) would
// otherwise each be verified at every hit of the atom, so that crafted data
// repeating the atom cost in proportion to their number. Instead they are
// verified together, in one pass over the bytes near the hit: every byte
// position where some of them differ (within a bounded reach of the atom)
// holds, for each of its byte's two nibbles, a bit set over the key's
// entries; walking the positions ANDs the sets of the buffer's bytes into
// one set of entries left, and stops as soon as none is. Only the entries
// that every walked byte allows are verified one by one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq::detail {

struct KeyFilter {
  static constexpr std::uint32_t kMaxWords = 64;  // keys of at most 4,096 entries
  // Positions walked per hit: the cost of a hit is bounded by the words
  // they touch, whatever the signatures (KeyFilterLimits in KeyFilter.cpp).
  static constexpr std::uint32_t kMaxPositions = 64;
  struct Position {
    std::int32_t at = 0;        // from the atom
    std::uint32_t sets = 0;     // into bits: 32 sets (16 low nibbles, then 16 high) of `touched` words each
    std::uint64_t touched = 0;  // bit w: word w holds an entry constrained here; the others pass any byte
    bool operator==(const Position&) const = default;
  };
  std::uint32_t first = 0;  // the key's entries [first, first + count)
  std::uint32_t count = 0;
  std::uint32_t words = 0;                // 64-bit words of one bit set
  std::vector<Position> positions;        // in the order they are walked: those telling most apart first
  std::vector<std::uint64_t> bits;        // the positions' sets, touched words only
  std::vector<std::uint16_t> entryOfBit;  // entry (from first) of each bit: entries a position constrains
                                          // are numbered together, so that it touches few words
  bool operator==(const KeyFilter&) const = default;

  // The entries the bytes around an atom at `pos` of `data` leave, as bits
  // in `left` (kMaxWords words); returns the words still holding one.
  // Positions outside the data are passed over: the entries decide there.
  std::uint64_t Walk(const std::uint8_t* data, std::size_t size, std::size_t pos, std::uint64_t* left) const {
    for (std::uint32_t w = 0; w < words; ++w) left[w] = ~std::uint64_t{0};
    if (count % 64 != 0) left[words - 1] = (std::uint64_t{1} << (count % 64)) - 1;
    std::uint64_t live = words == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << words) - 1;
    const std::uint64_t* const sets = bits.data();
    for (const Position& p : positions) {
      const std::size_t at = pos + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p.at));
      if (at >= size) continue;  // before the data wraps around to a huge index
      const auto touched = static_cast<std::uint32_t>(std::popcount(p.touched));
      const std::uint64_t* low = sets + p.sets + (data[at] & 15u) * touched;
      const std::uint64_t* high = sets + p.sets + (16u + (data[at] >> 4)) * touched;
      std::uint32_t t = 0;
      for (std::uint64_t m = p.touched; m != 0; m &= m - 1, ++t) {
        const std::uint64_t word = m & (~m + 1);
        if ((live & word) == 0) continue;
        const int w = std::countr_zero(m);
        if ((left[w] &= low[t] & high[t]) == 0) live &= ~word;
      }
      if (live == 0) break;
    }
    return live;
  }
};

// The filter of the key whose entries start at `first`, if it has one.
inline const KeyFilter* FindKeyFilter(const std::vector<KeyFilter>& filters, std::uint32_t first) {
  std::size_t lo = 0, hi = filters.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (filters[mid].first < first)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < filters.size() && filters[lo].first == first ? &filters[lo] : nullptr;
}

}  // namespace zq::detail
