// Atom selection and index construction.
//
// Every signature is found through one "atom": a short run of fixed bytes
// that any match must contain. The scanner slides over the buffer, and only
// where a window's hash hits the atom bitmap does it look the window up and
// verify the whole pattern around it. So the work per buffer byte is one
// hash and one bit test, and the prefilter's quality rests on choosing atoms
// that are rare in real data. Four fixed bytes make the best atoms; among
// them we pick the run with the most information by a byte-rarity table
// measured on PE images, so that atoms full of 00, FF, 8B or 'E8 00' are
// avoided. Signatures with only two or three contiguous fixed bytes use a
// second, 16-bit keyed index; those with an offset window small enough are
// tried at each allowed start directly, and those with no fixed pair at all
// are tried at every start (slow, but correct).
#include <algorithm>
#include <bit>

#include "Database.h"

namespace zq::detail {
namespace {

// -4 * log2(frequency) of each byte value in a corpus of 32-bit PE images
// (360 MB): 7 for 00, 19 for 01, ..., 44 for the rarest.
constexpr std::uint8_t kRarity[256] = {
    7,  19, 22, 23, 23, 21, 24, 31, 27, 32, 33, 31, 30, 33, 35, 32, 31, 34, 35, 32, 32, 35,
    37, 36, 34, 36, 37, 37, 35, 38, 38, 38, 30, 36, 36, 38, 29, 37, 36, 38, 36, 37, 40, 38,
    37, 38, 34, 39, 32, 34, 35, 33, 35, 38, 38, 38, 35, 36, 37, 37, 34, 37, 38, 37, 33, 31,
    34, 31, 27, 29, 34, 35, 35, 28, 38, 37, 32, 33, 34, 34, 30, 37, 32, 30, 31, 34, 34, 36,
    35, 36, 41, 40, 39, 38, 40, 25, 38, 27, 33, 29, 29, 24, 32, 31, 32, 27, 38, 36, 29, 31,
    27, 28, 30, 38, 27, 28, 24, 30, 35, 35, 35, 34, 40, 40, 39, 40, 39, 39, 37, 42, 39, 34,
    38, 35, 42, 41, 39, 30, 43, 32, 42, 34, 43, 43, 33, 33, 43, 41, 41, 41, 41, 42, 40, 43,
    43, 43, 39, 42, 41, 34, 39, 42, 43, 43, 41, 44, 44, 44, 41, 44, 42, 43, 40, 42, 38, 42,
    39, 43, 43, 43, 38, 42, 40, 41, 38, 43, 41, 42, 41, 41, 43, 43, 36, 40, 40, 38, 41, 40,
    40, 33, 39, 40, 43, 43, 41, 43, 42, 42, 39, 43, 39, 43, 41, 44, 42, 43, 38, 39, 43, 42,
    41, 42, 43, 42, 38, 43, 43, 43, 38, 41, 43, 43, 36, 39, 43, 41, 37, 44, 43, 43, 38, 42,
    42, 41, 41, 42, 40, 42, 39, 43, 41, 42, 39, 41, 38, 25,
};
// 0xCC (int3 padding) is rare in the measured corpus but fills the gaps
// between functions of many compilers' images.
constexpr int kPaddingRarity = 14;

// Windows of an offset no wider than this are tried start by start rather
// than through an atom.
constexpr std::uint32_t kAnchoredWindow = 64;

int ByteRarity(std::uint8_t b) { return b == 0xCC ? kPaddingRarity : kRarity[b]; }

// Information of a run of fixed bytes; a repeated byte adds half as much,
// since runs like 41 41 41 41 or 00 01 00 01 are far more common than their
// bytes suggest.
int AtomScore(const std::uint8_t* bytes, std::uint32_t length) {
  int score = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    bool repeated = std::find(bytes, bytes + i, bytes[i]) != bytes + i;
    score += repeated ? ByteRarity(bytes[i]) / 2 : ByteRarity(bytes[i]);
  }
  return score;
}

struct AtomChoice {
  std::uint32_t segment = 0, offset = 0, length = 0;
  int score = -1;
};

// Best run of `length` fixed bytes in the signature, if any.
AtomChoice BestAtom(const Database& db, const SignatureInfo& sig, std::uint32_t length) {
  AtomChoice best;
  for (std::uint32_t s = 0; s < sig.segmentCount; ++s) {
    const SegmentInfo& segment = db.segments[sig.firstSegment + s];
    const Element* e = &db.elements[segment.firstElement];
    std::uint32_t run = 0;
    for (std::uint32_t i = 0; i < segment.length; ++i) {
      run = IsExact(e[i]) ? run + 1 : 0;
      if (run < length) continue;
      std::uint8_t bytes[4];
      for (std::uint32_t k = 0; k < length; ++k) bytes[k] = e[i + 1 - length + k].value;
      int score = AtomScore(bytes, length);
      if (score > best.score) best = {s, i + 1 - length, length, score};
    }
  }
  return best;
}

void ChooseStrategy(const Database& db, SignatureInfo& sig) {
  int variableGaps = 0;
  for (std::uint32_t s = 1; s < sig.segmentCount; ++s) {
    const SegmentInfo& segment = db.segments[sig.firstSegment + s];
    variableGaps += segment.gapMin != segment.gapMax;
  }
  sig.needsMemo = variableGaps >= 2;

  AtomChoice atom = BestAtom(db, sig, 4);
  for (std::uint32_t length = 3; atom.score < 0 && length >= 2; --length)
    atom = BestAtom(db, sig, length);
  const bool anchored = sig.offsetMin != 0 || sig.offsetMax != 0xFFFFFFFFu;
  if (anchored && (sig.offsetMax - sig.offsetMin < kAnchoredWindow || atom.score < 0)) {
    sig.strategy = Strategy::kAnchored;
    return;
  }
  if (atom.score < 0) {
    sig.strategy = Strategy::kExhaustive;
    return;
  }
  sig.strategy = atom.length == 4 ? Strategy::kAtom4 : Strategy::kAtom2;
  sig.atomSegment = atom.segment;
  sig.atomOffset = atom.offset;
  sig.atomLength = atom.length;
  const SegmentInfo& segment = db.segments[sig.firstSegment + atom.segment];
  for (std::uint32_t k = 0; k < atom.length; ++k)
    sig.atomValue |= std::uint32_t{db.elements[segment.firstElement + atom.offset + k].value} << (8 * k);
}

void BuildAtom4Index(Database& db, std::vector<std::pair<std::uint32_t, std::uint32_t>>& atoms) {
  std::sort(atoms.begin(), atoms.end());
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < atoms.size(); ++i) distinct += i == 0 || atoms[i].first != atoms[i - 1].first;

  // About 1 bit in 64 set: few false hits, and the bitmap stays in L2 cache.
  const unsigned bitmapBits = std::clamp(static_cast<unsigned>(std::bit_width(distinct * 64)), 12u, 24u);
  db.bitmapShift = 32 - bitmapBits;
  db.atomBitmap.assign((std::size_t{1} << bitmapBits) / 32, 0);
  const unsigned tableBits = std::clamp(static_cast<unsigned>(std::bit_width(distinct * 2)), 4u, 28u);
  db.tableShift = 32 - tableBits;
  db.atomTable.assign(std::size_t{1} << tableBits, AtomSlot{});
  db.atomSignatures.reserve(atoms.size());

  const std::size_t mask = db.atomTable.size() - 1;
  for (std::size_t i = 0; i < atoms.size();) {
    const std::uint32_t atom = atoms[i].first;
    const std::uint32_t hash = atom * kAtomHashMultiplier;
    const std::uint32_t bit = hash >> db.bitmapShift;
    db.atomBitmap[bit / 32] |= std::uint32_t{1} << (bit % 32);
    std::size_t slot = hash >> db.tableShift;
    while (db.atomTable[slot].count != 0) slot = (slot + 1) & mask;
    AtomSlot& entry = db.atomTable[slot];
    entry.atom = atom;
    entry.first = static_cast<std::uint32_t>(db.atomSignatures.size());
    for (; i < atoms.size() && atoms[i].first == atom; ++i) db.atomSignatures.push_back(atoms[i].second);
    entry.count = static_cast<std::uint32_t>(db.atomSignatures.size()) - entry.first;
  }
}

void BuildShortIndex(Database& db, const std::vector<std::uint32_t>& shortOnes) {
  if (shortOnes.empty()) return;
  db.shortBitmap.assign(65536 / 32, 0);
  db.shortFirst.assign(65537, 0);
  for (std::uint32_t index : shortOnes) ++db.shortFirst[(db.signatures[index].atomValue & 0xFFFF) + 1];
  for (std::size_t k = 1; k < db.shortFirst.size(); ++k) db.shortFirst[k] += db.shortFirst[k - 1];
  db.shortSignatures.resize(shortOnes.size());
  std::vector<std::uint32_t> fill(db.shortFirst.begin(), db.shortFirst.end() - 1);
  for (std::uint32_t index : shortOnes) {
    const std::uint32_t key = db.signatures[index].atomValue & 0xFFFF;
    db.shortBitmap[key / 32] |= std::uint32_t{1} << (key % 32);
    db.shortSignatures[fill[key]++] = index;
  }
}

}  // namespace

void BuildIndex(Database& db) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> atoms;
  std::vector<std::uint32_t> shortOnes;
  for (std::uint32_t i = 0; i < db.signatures.size(); ++i) {
    SignatureInfo& sig = db.signatures[i];
    ChooseStrategy(db, sig);
    db.anyNeedsMemo = db.anyNeedsMemo || sig.needsMemo;
    switch (sig.strategy) {
      case Strategy::kAtom4: atoms.emplace_back(sig.atomValue, i); break;
      case Strategy::kAtom2: shortOnes.push_back(i); break;
      case Strategy::kAnchored: db.anchoredSignatures.push_back(i); break;
      case Strategy::kExhaustive: db.exhaustiveSignatures.push_back(i); break;
    }
  }
  BuildAtom4Index(db, atoms);
  BuildShortIndex(db, shortOnes);
}

}  // namespace zq::detail
