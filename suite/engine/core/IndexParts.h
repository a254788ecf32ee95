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
};

// Most alternatives an element may have and still key a pair index.
inline constexpr std::size_t kMaxKeyAlternatives = 4;

// The bytes `e` can key a pair with, in increasing order; false when there
// are too many (or it is a wildcard or nibble).
bool KeyBytes(const Database& db, const Element& e, std::vector<std::uint8_t>& bytes);

// Entry and further checks of the atom at `offset` in `segment`, the
// signature's atom segment (of which only the elements, firstElement and
// length, are read), the first pre-check window starting `back` bytes
// before the atom (back <= offset).
IndexedAtom PreCheckAt(const Database& db, const SegmentInfo& segment, std::uint32_t signature, std::uint32_t offset,
                       std::uint32_t back);

// The order of the entries under one key, which the scan binary-searches.
bool SearchOrder(const AtomEntry& a, const AtomEntry& b);

// Sets `repeated` on the entries [first, last) of one key.
void MarkRepeated(AtomEntry* first, AtomEntry* last);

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
