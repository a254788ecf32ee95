// The stored index: writing and reading the index section (layout in
// ../FORMAT.md). Each table has its writer and reader here; a field added to
// a table is written, read and checked in them.
//
// Stored: per signature its strategy, atom segment and first atom offset;
// per atom index its geometry, its keys' entry counts and its entries; per
// pair index its entries with their keys, all in table order. Of an entry
// only the signature and the atom's offset are stored (and a byte no longer
// used, `back`): pre-check windows, filters, table slots, the keys' guards,
// `group` (with the runs' value filters), `repeated`, `ownsBit` and
// reachToAtom are derived by the functions BuildIndex uses (IndexParts.h),
// so they cannot disagree with the patterns.
//
// The reader checks every stored value before use: counts against the bytes
// left, shifts and table sizes against their ranges, signature numbers,
// offsets and strategies against the patterns. Beyond keeping the scan in
// bounds, this proves that the index finds every match a rebuilt one would:
// each entry's key is made of its pattern's bytes at the stored offset, each
// signature has exactly the entries its strategy needs, and each key's
// entries are in the order the scan binary-searches. Any disagreement
// refuses the library, naming the pattern.
#include "IndexStore.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "IndexParts.h"

namespace zq::detail {
namespace {

constexpr std::size_t kEntryBytes = 7;      // signature, offset, unused byte
constexpr std::size_t kPairEntryBytes = 9;  // key, then an entry
constexpr std::size_t kChoiceBytes = 4;     // strategy, atom segment, first atom offset
constexpr auto kLastStrategy = static_cast<std::uint8_t>(Strategy::RunEnd);

// Geometry a stored atom index may have: at least one table slot free for
// every lookup to end, and no more than the build ever gives (bounding what
// a crafted count can make the loader allocate).
constexpr unsigned kMinWordShift = 12;  // filters of up to 2^20 words
constexpr unsigned kMinTableShift = 4;  // tables of up to 2^28 slots
constexpr std::size_t kTableSlotsPerKey = 4;
constexpr std::size_t kSmallestTable = 16;

// The windows the run-end index holds, the only ones the scan looks up in
// it (little-endian, as the scan reads them).
bool IsRunEndWindow(std::uint64_t window) {
  std::uint8_t bytes[8];
  for (int k = 0; k < 8; ++k) bytes[k] = static_cast<std::uint8_t>(window >> (8 * k));
  return IsRunEnd(bytes);
}

// ---- writing

// Offset of each signature's first atom in its atom segment: the lowest
// offset among its entries (0 without any).
std::vector<std::uint32_t> FirstAtomOffsets(const Database& db) {
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> first(db.signatures.size(), kNone);
  auto lower = [&first](const auto& index) {
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
      std::uint32_t& offset = first[index.entries[i].signature];
      offset = std::min<std::uint32_t>(offset, index.checks[i].offset);
    }
  };
  for (const AtomIndex* index : {&db.strided, &db.stridedWide, &db.wideEvery, &db.runEnds}) lower(*index);
  for (const PairIndex* index : {&db.stridedPairs, &db.pairs1, &db.split1}) lower(*index);
  for (std::uint32_t& offset : first)
    if (offset == kNone) offset = 0;
  return first;
}

void WriteChoices(const Database& db, ByteWriter& out) {
  const std::vector<std::uint32_t> first = FirstAtomOffsets(db);
  for (std::size_t i = 0; i < db.signatures.size(); ++i) {
    out.U8(static_cast<std::uint8_t>(db.signatures[i].strategy));
    out.U8(static_cast<std::uint8_t>(db.signatures[i].atomSegment));
    out.U16(static_cast<std::uint16_t>(first[i]));
  }
}

// The third byte is no longer used (where the pre-check window started:
// the windows are now derived from the pattern and the key's size): 0.
void WriteEntry(const AtomEntry& entry, const AtomCheck& check, ByteWriter& out) {
  out.U32(entry.signature);
  out.U16(static_cast<std::uint16_t>(check.offset));
  out.U8(0);
}

// Keys in the order of their entries, which is the order of their hashes.
void WriteAtomIndex(const AtomIndex& index, ByteWriter& out) {
  std::vector<const AtomSlot*> keys;
  for (const AtomSlot& slot : index.table)
    if (slot.count != 0) keys.push_back(&slot);
  std::sort(keys.begin(), keys.end(), [](const AtomSlot* a, const AtomSlot* b) { return a->first < b->first; });
  out.U32(static_cast<std::uint32_t>(keys.size()));
  out.U32(static_cast<std::uint32_t>(index.entries.size()));
  out.U8(static_cast<std::uint8_t>(index.wordShift));
  out.U8(static_cast<std::uint8_t>(index.tableShift));
  for (const AtomSlot* key : keys) out.U32(key->count);
  for (std::size_t i = 0; i < index.entries.size(); ++i) WriteEntry(index.entries[i], index.checks[i], out);
}

void WritePairIndex(const PairIndex& index, ByteWriter& out) {
  out.U32(static_cast<std::uint32_t>(index.entries.size()));
  std::uint32_t key = 0;
  for (std::uint32_t i = 0; i < index.entries.size(); ++i) {
    while (index.first[key + 1] <= i) ++key;
    out.U16(static_cast<std::uint16_t>(key));
    WriteEntry(index.entries[i], index.checks[i], out);
  }
}

// ---- reading

struct StoredEntry {
  std::uint32_t signature = 0;
  std::uint16_t offset = 0;
  std::uint8_t back = 0;
  std::uint16_t key = 0;  // pair indexes only
};

// What checking and deriving a signature's atoms needs, in one 64-byte
// record: the entries visit signatures at random, and each visit should
// cost one cache line and one page (fetched ahead), not one per array. The
// page walks of those visits, more than the work done on each, dominate a
// large library's load; so a short segment of fixed bytes, nearly every
// atom segment, is copied here whole.
constexpr std::size_t kBytesHere = 38;
struct alignas(64) SignatureAtoms {
  std::uint64_t seen = 0;                         // its atoms read so far, one bit each
  std::uint32_t firstElement = 0;                 // of its atom segment
  std::uint32_t exactBytes = SegmentInfo::kNone;  // of its atom segment
  std::uint32_t ends = 0;                         // its segment's in IndexReader::ends_, unless bytesHere
  std::uint16_t length = 0;                       // of its atom segment (at most kMaxElements)
  std::uint16_t firstAtom = 0;                    // offset of its first atom in its atom segment
  std::uint8_t strategy = 0;
  bool bytesHere = false;                        // `bytes` holds the segment, all fixed bytes
  std::array<std::uint8_t, kBytesHere> bytes{};  // when bytesHere
};
static_assert(sizeof(SignatureAtoms) == 64, "one cache line per signature");

// Sets each slot's ownsBit as the keys are placed, as MarkOwnedBits does
// afterwards with two passes over the whole table. The keys come in
// increasing order of their hashes, so those sharing a filter word (the
// hash's top bits) come one after another: a word's keys are known once
// the next word's first key arrives.
class OwnedBits {
 public:
  void Add(const AtomIndex& index, std::uint32_t hash, AtomSlot& slot) {
    const std::uint32_t word = hash >> index.wordShift, bits = index.FilterBits(hash);
    if (!slots_.empty() && word != word_) Finish();
    word_ = word;
    more_ |= once_ & bits;
    once_ |= bits;
    slots_.push_back({&slot, bits});
  }
  // Completes the current word's keys.
  void Finish() {
    for (const auto& [slot, bits] : slots_) slot->ownsBit = (more_ & bits) == 0;
    slots_.clear();
    once_ = more_ = 0;
  }

 private:
  std::vector<std::pair<AtomSlot*, std::uint32_t>> slots_;  // the word's keys: slot, filter bits
  std::uint32_t word_ = 0, once_ = 0, more_ = 0;            // bits set by one key of the word, by more
};

constexpr std::uint32_t kBlock = 256;  // entries read at a time
constexpr std::uint32_t kAhead = 12;   // entries whose pattern bytes are fetched ahead

class IndexReader {
 public:
  IndexReader(Database& db, std::string& why) : db_(db), why_(why), atoms_(db.signatures.size()) {}

  bool Choices(Cursor& in) {
    if (db_.signatures.size() > in.Remaining() / kChoiceBytes) return Fail("truncated");
    for (std::uint32_t i = 0; i < db_.signatures.size(); ++i) {
      SignatureInfo& sig = db_.signatures[i];
      std::uint8_t strategy = 0, segment = 0;
      std::uint16_t firstAtom = 0;
      in.U8(strategy);
      in.U8(segment);
      in.U16(firstAtom);
      if (strategy > kLastStrategy) return Mismatch(i, "unknown strategy");
      if (segment >= sig.segmentCount) return Mismatch(i, "atom segment beyond its last segment");
      sig.strategy = static_cast<Strategy>(strategy);
      sig.atomSegment = segment;
      const SegmentInfo& atomSegment = db_.segments[sig.firstSegment + segment];
      SignatureAtoms& atoms = atoms_[i];
      atoms.firstElement = atomSegment.firstElement;
      atoms.exactBytes = atomSegment.exactBytes;
      atoms.length = static_cast<std::uint16_t>(atomSegment.length);
      atoms.firstAtom = firstAtom;
      atoms.strategy = strategy;
      if (sig.strategy == Strategy::Anchored || sig.strategy == Strategy::Exhaustive) continue;  // no entries
      if (atomSegment.exactBytes != SegmentInfo::kNone && atomSegment.length <= kBytesHere) {
        std::memcpy(atoms.bytes.data(), db_.exactBytes.data() + atomSegment.exactBytes, atomSegment.length);
        atoms.bytesHere = true;
      } else {
        atoms.ends = static_cast<std::uint32_t>(ends_.size());
        ends_.push_back(EndsOf(ViewOf(db_, atomSegment)));
      }
    }
    return true;
  }

  bool Atoms(Cursor& in, AtomIndex& index, std::uint32_t width, Strategy strategy) {
    index.width = width;
    std::uint32_t keys = 0, entries = 0;
    std::uint8_t wordShift = 0, tableShift = 0;
    if (!in.U32(keys) || !in.U32(entries) || !in.U8(wordShift) || !in.U8(tableShift)) return Fail("truncated");
    if (keys == 0) return entries == 0 || Fail("atom index with entries but no keys");
    if (keys > entries || keys > in.Remaining() / 4 || entries > (in.Remaining() - 4 * keys) / kEntryBytes)
      return Fail("atom index counts larger than the file");
    if (wordShift < kMinWordShift || wordShift > 31 || tableShift < kMinTableShift || tableShift > 31)
      return Fail("atom index filter or table size out of range");
    const std::size_t slots = std::size_t{1} << (32 - tableShift);
    if (slots <= keys || slots > std::max(kSmallestTable, kTableSlotsPerKey * keys))
      return Fail("atom index table size does not fit its keys");
    std::vector<std::uint32_t> counts(keys);
    std::uint64_t total = 0;
    for (std::uint32_t& count : counts) {
      in.U32(count);
      if (count == 0) return Fail("atom index key without entries");
      total += count;
    }
    if (total != entries) return Fail("atom index key counts do not add up to its entries");
    SizeAtomIndex(index, wordShift, tableShift);
    Reserve(index, entries);
    const std::uint32_t run = strategy == Strategy::Strided || strategy == Strategy::StridedWide ? kAtomStride : 1;
    std::uint32_t key = 0, keyFirst = 0, keyHash = 0, keyGuard = 0;
    OwnedBits owned;
    return ReadEntries(in, entries, false, [&](const StoredEntry& e) {
      if (!Usable(e, strategy, width)) return false;
      std::uint64_t window = 0;
      if (!FixedWindow(e, width, window)) return Mismatch(e.signature, "atom bytes are not all fixed");
      if (strategy == Strategy::RunEnd && !IsRunEndWindow(window))
        return Mismatch(e.signature, "atom is not 7 equal bytes and a different one");
      const std::uint32_t hash = index.Hash(window);
      const bool firstOfKey = index.entries.size() == keyFirst;
      if (firstOfKey && key > 0 && hash <= keyHash) return Fail("atom index keys out of order");
      if (!firstOfKey && hash != keyHash) return Mismatch(e.signature, "atom bytes do not give its key");
      keyHash = hash;
      if (!MarkSeen(e, run, 1, 0)) return false;
      keyGuard |= Append(e, width, counts[key] <= kLinearEntries, index).SlotGuard();
      const auto end = static_cast<std::uint32_t>(index.entries.size());
      if (end - keyFirst < counts[key]) return true;
      if (!FinishKey(index, keyFirst, end)) return false;
      owned.Add(index, keyHash, PlaceKey(index, keyHash, keyFirst, end - keyFirst, keyGuard));
      keyGuard = 0;
      keyFirst = end;
      if (++key == keys) owned.Finish();
      return true;
    });
  }

  bool PairStride(Cursor& in) {
    std::uint8_t stride = 0;
    if (!in.U8(stride)) return Fail("truncated");
    if (stride < kMinPairStride || stride > kMaxPairStride) return Fail("pair stride out of range");
    db_.pairStride = stride;
    return true;
  }

  bool Pairs(Cursor& in, PairIndex& index, Strategy strategy) {
    std::uint32_t count = 0;
    if (!in.U32(count)) return Fail("truncated");
    if (count == 0) return true;
    if (count > in.Remaining() / kPairEntryBytes) return Fail("pair index count larger than the file");
    const std::uint32_t distance = strategy == Strategy::Split1 ? 2 : 1;
    const std::uint32_t stride = strategy == Strategy::StridedPair ? db_.pairStride : 1;
    index.bitmap.assign(65536 / 32, 0);
    index.first.assign(65537, 0);
    index.guards.assign(65536, 0);
    index.guardsBefore.assign(65536, 0);
    Reserve(index, count);
    // A key's entries are completed once all are read: their pre-checks
    // depend on how many there are.
    std::vector<StoredEntry> pending;
    std::uint32_t key = 0, unset = 0;  // first[unset] onwards not set yet
    const bool read = ReadEntries(in, count, true, [&](const StoredEntry& e) {
      if (pending.empty() || e.key != key) {
        if (!pending.empty()) {
          if (e.key < key) return Fail("pair index keys out of order");
          if (!FinishPairKey(index, key, distance, pending)) return false;
        }
        key = e.key;
        const auto keyFirst = static_cast<std::uint32_t>(index.entries.size());
        for (; unset <= key; ++unset) index.first[unset] = keyFirst;
      }
      if (!Usable(e, strategy, distance + 1) || !MarkPair(e, distance, stride)) return false;
      pending.push_back(e);
      return true;
    });
    if (!read || !FinishPairKey(index, key, distance, pending)) return false;
    for (; unset < index.first.size(); ++unset) index.first[unset] = count;
    return true;
  }

  // Every signature has all the entries its strategy needs; then the
  // derived per-signature tables.
  bool Complete() {
    for (std::uint32_t i = 0; i < db_.signatures.size(); ++i) {
      if (static_cast<std::uint32_t>(std::popcount(atoms_[i].seen)) != ExpectedAtoms(i))
        return Mismatch(i, "atoms missing from its index");
      const SignatureInfo& sig = db_.signatures[i];
      SetReachToAtom(db_, sig);
      if (sig.strategy == Strategy::Anchored) db_.anchoredSignatures.push_back(i);
      if (sig.strategy == Strategy::Exhaustive) db_.exhaustiveSignatures.push_back(i);
    }
    return true;
  }

 private:
  bool Fail(const std::string& what) {
    why_ = "bad stored index: " + what;
    return false;
  }
  bool Mismatch(std::uint32_t signature, const char* what) {
    why_ = "stored index does not match pattern " + std::to_string(signature) + ": " + what;
    return false;
  }

  // Reads `count` entries (the caller checked that they fit the bytes left)
  // a block at a time, handing each to `take`. The entries visit the
  // patterns at random: the compact records and then the elements of the
  // entries a few ahead are fetched while one is checked, or each would
  // wait for memory in turn.
  template <typename Take>
  bool ReadEntries(Cursor& in, std::uint32_t count, bool keyed, Take&& take) {
    StoredEntry block[kBlock];
    for (std::uint32_t done = 0; done < count;) {
      const std::uint32_t n = std::min(kBlock, count - done);
      for (std::uint32_t i = 0; i < n; ++i) {
        StoredEntry& e = block[i];
        if ((keyed && !in.U16(e.key)) || !in.U32(e.signature) || !in.U16(e.offset) || !in.U8(e.back))
          return Fail("truncated");
      }
      // (In the loop itself: GCC drops a function that only prefetches.)
      const Element* elements = db_.elements.data();
      for (std::uint32_t i = 0; i < n; ++i) {
        if (i + 2 * kAhead < n && block[i + 2 * kAhead].signature < atoms_.size())
          __builtin_prefetch(atoms_.data() + block[i + 2 * kAhead].signature);
        // What its checks read beyond the record, when the segment's bytes
        // are not in it: the segment's ends and the bytes around the atom.
        if (i + kAhead < n && block[i + kAhead].signature < atoms_.size() &&
            !atoms_[block[i + kAhead].signature].bytesHere) {
          const SignatureAtoms& atoms = atoms_[block[i + kAhead].signature];
          const std::size_t first = atoms.firstElement, last = first + atoms.length - 1;
          if (atoms.ends < ends_.size()) __builtin_prefetch(ends_.data() + atoms.ends);
          if (atoms.exactBytes != SegmentInfo::kNone) {
            // A wholly fixed segment's bytes (at most 8 + 16 of them are read).
            const std::size_t atom = atoms.exactBytes + std::size_t{block[i + kAhead].offset};
            if (atom < db_.exactBytes.size()) __builtin_prefetch(db_.exactBytes.data() + atom);
          } else if (atoms.length != 0 && last < db_.elements.size()) {
            const std::size_t atom = first + block[i + kAhead].offset;
            __builtin_prefetch(elements + std::min<std::size_t>(atom - std::min<std::size_t>(atom - first, 8), last));
            __builtin_prefetch(elements + std::min<std::size_t>(atom + 8 + 16, last));
          }
        }
        if (!take(block[i])) return false;
      }
      done += n;
    }
    return true;
  }

  // An entry of a signature of `strategy` whose atom spans `span` bytes of
  // its atom segment from the entry's offset.
  bool Usable(const StoredEntry& e, Strategy strategy, std::uint32_t span) {
    if (e.signature >= atoms_.size()) return Fail("entry for a pattern beyond the last");
    const SignatureAtoms& atoms = atoms_[e.signature];
    if (atoms.strategy != static_cast<std::uint8_t>(strategy))
      return Mismatch(e.signature, "entry in the index of another strategy");
    if (std::uint32_t{e.offset} + span > atoms.length) return Mismatch(e.signature, "atom reaches past its segment");
    if (e.back > e.offset || e.back > 7) return Mismatch(e.signature, "unused entry byte out of range");
    return true;
  }

  const Element& At(std::uint32_t signature, std::uint32_t offset) const {
    return db_.elements[atoms_[signature].firstElement + offset];
  }

  // The segment of a signature's atom as pre-checks read it.
  SegmentView SegmentOf(const SignatureAtoms& atoms) const {
    const std::uint8_t* bytes = nullptr;
    if (atoms.bytesHere)
      bytes = atoms.bytes.data();
    else if (atoms.exactBytes != SegmentInfo::kNone)
      bytes = db_.exactBytes.data() + atoms.exactBytes;
    return {db_.elements.data() + atoms.firstElement, bytes, atoms.length};
  }

  bool FixedWindow(const StoredEntry& e, std::uint32_t width, std::uint64_t& window) const {
    const SegmentView segment = SegmentOf(atoms_[e.signature]);
    if (segment.bytes != nullptr) {
      // (The caller checked that the atom lies inside its segment.)
      const std::uint8_t* const bytes = segment.bytes + e.offset;
      std::uint32_t halves[2] = {};
      std::memcpy(halves, bytes, width);  // little-endian, as the scan reads windows
      window = halves[0] | std::uint64_t{halves[1]} << 32;
      return true;
    }
    for (std::uint32_t j = 0; j < width; ++j) {
      const Element& element = At(e.signature, e.offset + j);
      if (!IsExact(element)) return false;
      window |= std::uint64_t{element.value} << (8 * j);
    }
    return true;
  }

  // Records the entry as atom `combination` (of `perOffset`) at its offset
  // of its signature: within `run` offsets from the signature's first atom,
  // and not stored before.
  bool MarkSeen(const StoredEntry& e, std::uint32_t run, std::uint32_t perOffset, std::uint32_t combination) {
    SignatureAtoms& atoms = atoms_[e.signature];
    if (e.offset < atoms.firstAtom) return Mismatch(e.signature, "atom outside its atom run");
    const std::uint32_t step = std::uint32_t{e.offset} - atoms.firstAtom;
    if (step >= run) return Mismatch(e.signature, "atom outside its atom run");
    const std::uint64_t mask = std::uint64_t{1} << (step * perOffset + combination);
    if ((atoms.seen & mask) != 0) return Mismatch(e.signature, "atom stored twice");
    atoms.seen |= mask;
    return true;
  }

  // A pair entry: its key is one of the combinations of the bytes its
  // pattern allows at the offset and `distance` bytes later.
  bool MarkPair(const StoredEntry& e, std::uint32_t distance, std::uint32_t stride) {
    if (!KeyBytes(db_, At(e.signature, e.offset), low_) || !KeyBytes(db_, At(e.signature, e.offset + distance), high_))
      return Mismatch(e.signature, "pair bytes are not fixed");
    const auto lo = std::find(low_.begin(), low_.end(), e.key & 0xFF);
    const auto hi = std::find(high_.begin(), high_.end(), e.key >> 8);
    if (lo == low_.end() || hi == high_.end()) return Mismatch(e.signature, "pair bytes do not give its key");
    const auto combination =
        static_cast<std::uint32_t>((lo - low_.begin()) * kMaxKeyAlternatives + (hi - high_.begin()));
    return MarkSeen(e, stride, kPairCombinations, combination);
  }

  // Atoms a signature's strategy needs: the windows of its strided run, or
  // every pair its elements allow at each of its pair offsets.
  std::uint32_t ExpectedAtoms(std::uint32_t index) {
    const SignatureInfo& sig = db_.signatures[index];
    switch (sig.strategy) {
      case Strategy::Strided:
      case Strategy::StridedWide:
        return kAtomStride;
      case Strategy::WideEvery:
      case Strategy::RunEnd:
        return 1;
      case Strategy::Anchored:
      case Strategy::Exhaustive:
        return 0;
      default:
        break;
    }
    constexpr std::uint32_t kUnreachable = 65;  // more bits than `seen` has
    const std::uint32_t distance = sig.strategy == Strategy::Split1 ? 2 : 1;
    const std::uint32_t stride = sig.strategy == Strategy::StridedPair ? db_.pairStride : 1;
    std::uint32_t expected = 0;
    for (std::uint32_t k = 0; k < stride; ++k) {
      const std::uint32_t offset = atoms_[index].firstAtom + k;
      if (offset + distance >= atoms_[index].length || !KeyBytes(db_, At(index, offset), low_) ||
          !KeyBytes(db_, At(index, offset + distance), high_))
        return kUnreachable;
      expected += static_cast<std::uint32_t>(low_.size() * high_.size());
    }
    return expected;
  }

  template <class Index>
  static void Reserve(Index& index, std::size_t count) {
    index.entries.reserve(count);
    index.checks.reserve(count);
    index.more.reserve(count);
  }

  // The entry of an atom of `length` bytes under a key of at most
  // kLinearEntries entries (`shortKey`) or more; returns it with the bytes
  // around its atom.
  template <class Index>
  IndexedAtom Append(const StoredEntry& e, std::uint32_t length, bool shortKey, Index& index) const {
    const SignatureAtoms& atoms = atoms_[e.signature];
    const SegmentView segment = SegmentOf(atoms);
    const IndexedAtom atom = PreCheckAt(segment, atoms.bytesHere ? EndsOf(segment) : ends_[atoms.ends], e.signature,
                                        e.offset, length, shortKey);
    index.entries.push_back(atom.entry);
    index.checks.push_back(atom.check);
    index.more.push_back(atom.more);
    return atom;
  }

  // The entries [first, end) of one key are in search order.
  template <class Index>
  bool FinishKey(Index& index, std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t i = first + 1; i < end; ++i)
      if (SearchOrder(index.entries[i], index.entries[i - 1])) return Fail("entries of a key out of order");
    MarkKey(index.entries.data() + first, index.checks.data() + first, end - first);
    return true;
  }

  bool FinishPairKey(PairIndex& index, std::uint32_t key, std::uint32_t distance, std::vector<StoredEntry>& pending) {
    const auto first = static_cast<std::uint32_t>(index.entries.size());
    for (const StoredEntry& e : pending) {
      const IndexedAtom atom = Append(e, 2, pending.size() <= kLinearEntries, index);
      index.guards[key] |= atom.PairGuard(distance);
      index.guardsBefore[key] |= atom.PairGuardBefore();
    }
    pending.clear();
    if (!FinishKey(index, first, static_cast<std::uint32_t>(index.entries.size()))) return false;
    index.bitmap[key / 32] |= std::uint32_t{1} << (key % 32);
    return true;
  }

  // Bits of one pair offset's key combinations in `seen` (kMaxPairStride
  // offsets at most).
  static constexpr std::uint32_t kPairCombinations = kMaxKeyAlternatives * kMaxKeyAlternatives;

  Database& db_;
  std::string& why_;
  std::vector<SignatureAtoms> atoms_;     // per signature
  std::vector<SegmentEnds> ends_;         // of the atom segments not copied into atoms_
  std::vector<std::uint8_t> low_, high_;  // scratch for KeyBytes
};

}  // namespace

void WriteIndex(const Database& db, ByteWriter& out) {
  out.U32(kIndexLayout);
  WriteChoices(db, out);
  WriteAtomIndex(db.strided, out);
  WriteAtomIndex(db.stridedWide, out);
  WriteAtomIndex(db.wideEvery, out);
  WriteAtomIndex(db.runEnds, out);
  out.U8(static_cast<std::uint8_t>(db.pairStride));
  WritePairIndex(db.stridedPairs, out);
  WritePairIndex(db.pairs1, out);
  WritePairIndex(db.split1, out);
}

IndexSection ReadIndex(Cursor& in, Database& db, std::string& why) {
  std::uint32_t layout = 0;
  if (!in.U32(layout)) {
    why = "index section missing";
    return IndexSection::Invalid;
  }
  if (layout != kIndexLayout) {
    in.SkipRest();
    return IndexSection::Absent;
  }
  IndexReader reader(db, why);
  const bool read = reader.Choices(in) && reader.Atoms(in, db.strided, 4, Strategy::Strided) &&
                    reader.Atoms(in, db.stridedWide, 8, Strategy::StridedWide) &&
                    reader.Atoms(in, db.wideEvery, 8, Strategy::WideEvery) &&
                    reader.Atoms(in, db.runEnds, 8, Strategy::RunEnd) && reader.PairStride(in) &&
                    reader.Pairs(in, db.stridedPairs, Strategy::StridedPair) &&
                    reader.Pairs(in, db.pairs1, Strategy::Pair1) && reader.Pairs(in, db.split1, Strategy::Split1) &&
                    reader.Complete();
  if (!read) return IndexSection::Invalid;
  if (!in.AtEnd()) {
    why = "bad stored index: bytes after its end";
    return IndexSection::Invalid;
  }
  return IndexSection::Loaded;
}

}  // namespace zq::detail
