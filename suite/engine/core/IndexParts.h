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
  // The pattern's bytes around the atom, little-endian: the two before it,
  // then the two after it; bit k of aroundFixed: byte k is a fixed byte of
  // the segment. The keys' guards are made of them. (Set by PreCheckAt, not
  // here: zeroing the whole struct at once, 88 bytes, the 32-bit build does
  // with a slow `rep stos`, and it does so for every entry of a library.)
  std::uint32_t around;
  std::uint8_t aroundFixed;

  // This atom's part of its slot's AtomSlot::guard.
  std::uint32_t SlotGuard() const {
    const std::uint32_t before =
        (aroundFixed & 3) == 3 ? std::uint32_t{1} << SlotGuardHalfBit(static_cast<std::uint16_t>(around)) : 0xFFFF;
    const std::uint32_t after = (aroundFixed & 0xC) == 0xC
                                    ? std::uint32_t{1}
                                          << (16 + SlotGuardHalfBit(static_cast<std::uint16_t>(around >> 16)))
                                    : 0xFFFF0000;
    return before | after;
  }
  // Its part of its pair key's PairIndex::guards, for a pair of bytes
  // `distance` apart (the byte after the pair is byte distance + 1).
  std::uint8_t PairGuard(std::uint32_t distance) const { return PairGuardOfByte(distance + 1); }
  // Its part of its pair key's PairIndex::guardsBefore.
  std::uint8_t PairGuardBefore() const { return PairGuardOfByte(1); }
  // The pair guard bit of byte k of `around`, every bit when it is open.
  std::uint8_t PairGuardOfByte(unsigned k) const {
    return (aroundFixed >> k) & 1
               ? static_cast<std::uint8_t>(1u << PairGuardBit(static_cast<std::uint8_t>(around >> (8 * k))))
               : std::uint8_t{0xFF};
  }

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

// A segment as pre-checks read it: its elements and, when every one is a
// fixed byte, those bytes, which are then read instead (a quarter of the
// size: a reader visiting patterns at random touches fewer pages, and may
// keep a copy of them beside its other data).
struct SegmentView {
  const Element* elements = nullptr;
  const std::uint8_t* bytes = nullptr;  // null unless every element is a fixed byte
  std::uint32_t length = 0;
};
SegmentView ViewOf(const Database& db, const SegmentInfo& segment);

// A segment's first and last 8 bytes as pre-checks compare them (value,
// mask, wholly fixed bytes), the same for every atom in the segment: a
// reader deriving several atoms of one segment may work them out once.
// Empty for a segment of 8 bytes or fewer, whose pre-checks do not use them.
struct SegmentEnds {
  std::uint64_t headValue = 0, headMask = 0, tailValue = 0, tailMask = 0;
  std::uint8_t headFixed = 0, tailFixed = 0;
  std::uint8_t headAny = 0, tailAny = 0;  // bit k: byte k has fixed bits
};
SegmentEnds EndsOf(const SegmentView& segment);

// Entry and further checks of the atom of `length` bytes at `offset` in
// `segment`, the signature's atom segment. `shortKey`: the atom's key has
// at most kLinearEntries entries, which the scan tries one by one.
IndexedAtom PreCheckAt(const Database& db, const SegmentInfo& segment, std::uint32_t signature, std::uint32_t offset,
                       std::uint32_t length, bool shortKey);
// The same, with the segment's ends as EndsOf gives them.
IndexedAtom PreCheckAt(const SegmentView& segment, const SegmentEnds& ends, std::uint32_t signature,
                       std::uint32_t offset, std::uint32_t length, bool shortKey);

// The order of the entries under one key, which the scan binary-searches.
bool SearchOrder(const AtomEntry& a, const AtomEntry& b);

// Sets `group` and `repeated` of the `count` entries of one key, in search
// order, and of their checks.
void MarkKey(AtomEntry* entries, AtomCheck* checks, std::size_t count);

// Gives an empty atom index its filter (hash >> wordShift picks a 32-bit
// word) and table (hash >> tableShift picks the first slot tried).
void SizeAtomIndex(AtomIndex& index, unsigned wordShift, unsigned tableShift);

// Puts the key `hash`, whose entries are [first, first + count), in the
// table (which must have a free slot) with its guard (the entries'
// SlotGuard), and its bits in the filter; returns its slot.
AtomSlot& PlaceKey(AtomIndex& index, std::uint32_t hash, std::uint32_t first, std::uint32_t count, std::uint32_t guard);

// Sets ownsBit of every slot, once all keys are placed.
void MarkOwnedBits(AtomIndex& index);

// Sets reachToAtom of the segments before the signature's atom segment.
void SetReachToAtom(Database& db, const SignatureInfo& sig);

}  // namespace zq::detail
