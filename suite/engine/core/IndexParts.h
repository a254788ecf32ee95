// Parts of index construction (Index.cpp) shared with the stored-index
// reader (IndexStore.cpp), so that a stored index is completed by the same
// code that builds one: whatever the stored form leaves out is derived here.
#pragma once

#include <cstdint>
#include <vector>

#include "Database.h"

namespace zq::detail {

struct IndexedAtom {
  AtomEntry entry;
  AtomCheck check;
  AtomMoreChecks more;

  // Appends a further check (there is room: at most kMaxWindows are made).
  void AddWindow(std::uint64_t value, std::uint64_t mask, std::int32_t shift) {
    if (check.windows == 0) {
      check.value = value;
      check.mask = mask;
      check.shift = shift;
    } else {
      more.value[check.windows - 1] = value;
      more.mask[check.windows - 1] = mask;
      more.shift[check.windows - 1] = shift;
    }
    ++check.windows;
  }
};

// Most alternatives an element may have and still key a pair index.
inline constexpr std::size_t kMaxKeyAlternatives = 4;

// The bytes `e` can key a pair with, in increasing order; false when there
// are too many (or it is a wildcard or nibble).
bool KeyBytes(const Database& db, const Element& e, std::vector<std::uint8_t>& bytes);

// Entry and further checks of the atom of `length` bytes at `offset` in
// `segment`, the signature's atom segment (of which only the elements,
// firstElement and length, are read). `shortKey`: the atom's key has at
// most kLinearEntries entries, which the scan tries one by one.
IndexedAtom PreCheckAt(const Database& db, const SegmentInfo& segment, std::uint32_t signature, std::uint32_t offset,
                       std::uint32_t length, bool shortKey);

// The order of the entries under one key, which the scan binary-searches.
bool SearchOrder(const AtomEntry& a, const AtomEntry& b);

// Sets `group` and `repeated` of the `count` entries of one key, in search
// order, and of their checks.
void MarkKey(AtomEntry* entries, AtomCheck* checks, std::size_t count);

// The guard byte (PairIndex::guards) of a pair key whose `count` entries
// are these, keyed on bytes `distance` apart.
std::uint8_t PairGuard(const Database& db, const AtomEntry* entries, const AtomCheck* checks, std::size_t count,
                       std::uint32_t distance);

// Gives an empty atom index its filter (hash >> wordShift picks a 32-bit
// word) and table (hash >> tableShift picks the first slot tried).
void SizeAtomIndex(AtomIndex& index, unsigned wordShift, unsigned tableShift);

// Puts the key `hash`, whose entries are [first, first + count), in the
// table (which must have a free slot) and its bits in the filter.
void PlaceKey(AtomIndex& index, std::uint32_t hash, std::uint32_t first, std::uint32_t count);

// Sets ownsBit of every slot, once all keys are placed.
void MarkOwnedBits(AtomIndex& index);

// Sets reachToAtom of the segments before the signature's atom segment.
void SetReachToAtom(Database& db, const SignatureInfo& sig);

}  // namespace zq::detail
