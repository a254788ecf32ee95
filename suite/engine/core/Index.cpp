// Atom selection and index construction.
//
// Every signature is found through a short run of fixed bytes (its atom)
// that any match must contain. The scanner slides over the buffer, and only
// where a window hits a prefilter bitmap does it look the window up, run up
// to three cheap 8-byte masked pre-checks, and at last verify the whole
// pattern around it. So the work per buffer byte is a fraction of one bit
// test, and the prefilter's quality rests on choosing atoms that are rare in
// real data.
//
// Tiers, cheapest first:
//  - strided: a run of 7 fixed bytes; its four 4-byte windows are indexed, so
//    one of them lies at a multiple of 4 wherever the run is, and the buffer
//    is looked at every 4th byte only (hashed 4-byte bitmap + table);
//  - strided pairs: a run of s + 1 fixed bytes, its s pairs indexed (direct
//    64K-bit map) and the buffer looked at every s-th byte, where the
//    stride s (2 to 4) is chosen per library from what its keys cost;
//  - pairs at every position: any two adjacent fixed bytes;
//  - anchored: offset windows narrow enough to try each start directly;
//  - exhaustive: no two adjacent fixed bytes at all, every start is tried.
// Atoms are scored with a byte-rarity table measured on PE images, so that
// runs full of 00, FF or common opcodes are avoided, and windows chosen by
// many signatures are scored down so that one hit does not fan out to
// thousands of candidates.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "Database.h"
#include "IndexParts.h"

namespace zq::detail {
namespace {

// -4 * log2(frequency) of each byte value in a corpus of 32-bit PE images
// (360 MB): 7 for 00, 19 for 01, ..., 44 for the rarest.
constexpr std::uint8_t kRarity[256] = {
    7,  19, 22, 23, 23, 21, 24, 31, 27, 32, 33, 31, 30, 33, 35, 32, 31, 34, 35, 32, 32, 35, 37, 36, 34, 36, 37, 37, 35,
    38, 38, 38, 30, 36, 36, 38, 29, 37, 36, 38, 36, 37, 40, 38, 37, 38, 34, 39, 32, 34, 35, 33, 35, 38, 38, 38, 35, 36,
    37, 37, 34, 37, 38, 37, 33, 31, 34, 31, 27, 29, 34, 35, 35, 28, 38, 37, 32, 33, 34, 34, 30, 37, 32, 30, 31, 34, 34,
    36, 35, 36, 41, 40, 39, 38, 40, 25, 38, 27, 33, 29, 29, 24, 32, 31, 32, 27, 38, 36, 29, 31, 27, 28, 30, 38, 27, 28,
    24, 30, 35, 35, 35, 34, 40, 40, 39, 40, 39, 39, 37, 42, 39, 34, 38, 35, 42, 41, 39, 30, 43, 32, 42, 34, 43, 43, 33,
    33, 43, 41, 41, 41, 41, 42, 40, 43, 43, 43, 39, 42, 41, 34, 39, 42, 43, 43, 41, 44, 44, 44, 41, 44, 42, 43, 40, 42,
    38, 42, 39, 43, 43, 43, 38, 42, 40, 41, 38, 43, 41, 42, 41, 41, 43, 43, 36, 40, 40, 38, 41, 40, 40, 33, 39, 40, 43,
    43, 41, 43, 42, 42, 39, 43, 39, 43, 41, 44, 42, 43, 38, 39, 43, 42, 41, 42, 43, 42, 38, 43, 43, 43, 38, 41, 43, 43,
    36, 39, 43, 41, 37, 44, 43, 43, 38, 42, 42, 41, 41, 42, 40, 42, 39, 43, 41, 42, 39, 41, 38, 25,
};
// 0xCC (int3 padding) is rare in the measured corpus but fills the gaps
// between functions of many compilers' images.
constexpr int kPaddingRarity = 14;

// Windows of an offset no wider than this are tried start by start rather
// than through an atom.
constexpr std::uint32_t kAnchoredWindow = 64;

// Atom scores are in quarter bits: 96 is a 4-byte atom of about 24 bits of
// information, rare enough in PE images; a strided run weaker than that is
// only used when no single atom of the signature is clearly better.
constexpr int kGoodAtomScore = 96;
constexpr int kStrideScoreMargin = 16;
// A pair of about 10 bits: rare enough to take the cheaper strided scan.
constexpr int kGoodPairScore = 40;

// A signature pushed out of a switched-off pair tier takes its next best
// atom only when that is at least this rare (10 bits for a strided window,
// 8 for a pair), since a run of zeros would hit all through every padding
// area; otherwise it keeps the tier. A window like 00 00 00 01 passes: its
// hits cost less than the lookup at every position that keeping the tier
// for a handful of signatures costs.
constexpr int kFallbackRunScore = 40;
constexpr int kFallbackPairScore = 32;

int ByteRarity(std::uint8_t b) { return b == 0xCC ? kPaddingRarity : kRarity[b]; }

struct AtomChoice {
  std::uint32_t segment = 0, offset = 0, length = 0;
  int score = -1;
  std::vector<std::uint64_t> values;   // windows of a strided run or pair keys, little-endian
  std::vector<std::uint32_t> offsets;  // pair keys: offset of each within the segment

  // A better atom replaces this one; the vectors keep their storage, as
  // allocations dominate the search on the 32-bit build's heap.
  void Take(std::uint32_t newSegment, std::uint32_t newOffset, std::uint32_t newLength, int newScore) {
    segment = newSegment;
    offset = newOffset;
    length = newLength;
    score = newScore;
    values.clear();
    offsets.clear();
  }
};

// Information of one atom byte, in quarter bits. A byte repeated within the
// atom adds half as much, since runs like 41 41 41 41 or 00 01 00 01 are far
// more common than their bytes suggest.
int ByteScore(std::uint8_t b, const std::uint8_t* earlier, std::uint32_t count) {
  const bool repeated = std::find(earlier, earlier + count, b) != earlier + count;
  return repeated ? ByteRarity(b) / 2 : ByteRarity(b);
}

// How many signatures chose each strided window in a first round. A window
// shared by many signatures costs a pre-check of each of them at every hit,
// so the second round scores it down by 2 bits per doubling.
// Windows as keys: both halves mixed, since std::hash of a 64-bit value is
// its low 32 bits on the 32-bit build, and 8-byte windows often share those.
struct WindowHash {
  std::size_t operator()(std::uint64_t window) const { return WideAtomHash(window); }
};
using Popularity = std::unordered_map<std::uint64_t, std::uint32_t, WindowHash>;

int PopularityPenalty(const Popularity* popularity, std::uint64_t window) {
  if (!popularity) return 0;
  auto it = popularity->find(window);
  return it == popularity->end() ? 0 : 8 * static_cast<int>(std::bit_width(it->second / 2));
}

}  // namespace

// Bytes an element can key a pair with: its fixed byte, or each member of a
// small set of alternatives, so that `(aa|bb)(cc|dd)` is found through four
// pairs rather than by trying every start.
bool KeyBytes(const Database& db, const Element& e, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  if (IsExact(e)) {
    bytes.push_back(e.value);
    return true;
  }
  if (e.alternatives == 0) return false;
  const ByteSet& set = db.alternativeSets[e.alternatives - 1];
  for (int b = 0; b < 256; ++b) {
    if (!Contains(set, static_cast<std::uint8_t>(b))) continue;
    if (bytes.size() == kMaxKeyAlternatives) return false;
    bytes.push_back(static_cast<std::uint8_t>(b));
  }
  return true;
}

namespace {

// Score of a pair key in quarter bits. A set of alternatives counts as its
// most common member, less the bits its members spread over.
int PairScore(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second) {
  if (first.size() == 1 && second.size() == 1) {
    const std::uint8_t bytes[2] = {first[0], second[0]};
    return ByteScore(bytes[0], bytes, 0) + ByteScore(bytes[1], bytes, 1);
  }
  auto score = [](const std::vector<std::uint8_t>& bytes) {
    int weakest = 1 << 20;
    for (std::uint8_t b : bytes) weakest = std::min(weakest, ByteRarity(b));
    return weakest - 4 * static_cast<int>(std::bit_width(bytes.size() - 1));
  };
  return score(first) + score(second);
}

// Best place to key a pair index on: `stride` pairs of adjacent positions
// (distance 1) from i on, or the one pair i, i + 2 (distance 2, the byte
// between left open), judged by its weakest pair. Ties go to the place
// followed by more fixed bytes, which the 8-byte pre-check then compares.
AtomChoice BestPairRun(const Database& db, const SignatureInfo& sig, std::uint32_t stride, std::uint32_t distance = 1) {
  AtomChoice best;
  std::vector<std::vector<std::uint8_t>> bytes(stride + distance);
  for (std::uint32_t s = 0; s < sig.segmentCount; ++s) {
    const SegmentInfo& segment = db.segments[sig.firstSegment + s];
    const Element* e = &db.elements[segment.firstElement];
    for (std::uint32_t i = 0; i + stride + distance <= segment.length; ++i) {
      bool keyable = true;
      for (std::uint32_t k = 0; k < stride + distance && keyable; ++k)
        keyable = (distance > 1 && k % distance != 0) || KeyBytes(db, e[i + k], bytes[k]);
      if (!keyable) continue;
      int weakest = 1 << 20;
      for (std::uint32_t k = 0; k < stride; ++k) weakest = std::min(weakest, PairScore(bytes[k], bytes[k + distance]));
      int score = 8 * weakest;
      for (std::uint32_t k = i + 2; k < i + 8 && k < segment.length; ++k) score += IsExact(e[k]);
      if (score <= best.score) continue;
      best.Take(s, i, stride + distance, score);
      for (std::uint32_t k = 0; k < stride; ++k)
        for (std::uint8_t a : bytes[k])
          for (std::uint8_t b : bytes[k + distance]) {
            best.values.push_back(a | std::uint64_t{b} << 8);
            best.offsets.push_back(i + k);
          }
    }
  }
  return best;
}

// A window of `width` (4 or 8) exact elements as little-endian bytes, and
// its score less the popularity penalty.
struct ScoredWindow {
  std::uint64_t window = 0;
  int score = 0;
};
ScoredWindow ScoreWindow(const Element* e, std::uint32_t width, const Popularity* popularity) {
  std::uint8_t bytes[8];
  ScoredWindow scored;
  for (std::uint32_t j = 0; j < width; ++j) {
    bytes[j] = e[j].value;
    scored.score += ByteScore(bytes[j], bytes, j);
    scored.window |= std::uint64_t{bytes[j]} << (8 * j);
  }
  scored.score = std::max(0, scored.score - PopularityPenalty(popularity, scored.window));
  return scored;
}

// Best run of kAtomStride + width - 1 exact bytes, judged by its weakest
// window of `width` (4 or 8) bytes: each of the run's kAtomStride windows is
// indexed, so each adds its false hits.
AtomChoice BestStridedRun(const Database& db, const SignatureInfo& sig, const Popularity* popularity,
                          std::uint32_t width = 4) {
  const std::uint32_t runLength = kAtomStride + width - 1;
  AtomChoice best;
  // Each window is scored once, as the run reaches its end; the last
  // kAtomStride of them are kept by start position modulo kAtomStride.
  std::array<int, kAtomStride> scores{};
  std::array<std::uint64_t, kAtomStride> windows{};
  for (std::uint32_t s = 0; s < sig.segmentCount; ++s) {
    const SegmentInfo& segment = db.segments[sig.firstSegment + s];
    const Element* e = &db.elements[segment.firstElement];
    std::uint32_t run = 0;
    for (std::uint32_t i = 0; i < segment.length; ++i) {
      run = IsExact(e[i]) ? run + 1 : 0;
      if (run < width) continue;
      const std::uint32_t start = i + 1 - width;
      const ScoredWindow scored = ScoreWindow(e + start, width, popularity);
      scores[start % kAtomStride] = scored.score;
      windows[start % kAtomStride] = scored.window;
      if (run < runLength) continue;
      const std::uint32_t first = i + 1 - runLength;
      const int weakest = *std::min_element(scores.begin(), scores.end());
      if (weakest <= best.score) continue;
      best.Take(s, first, runLength, weakest);
      for (std::uint32_t k = 0; k < kAtomStride; ++k) best.values.push_back(windows[(first + k) % kAtomStride]);
    }
  }
  return best;
}

// Best window of 8 exact bytes anywhere, for the index looked up at every
// position: it serves signatures whose only distinctive bytes sit at the
// end of a run (zeros, then one byte), which no strided run can cover.
AtomChoice BestWideWindow(const Database& db, const SignatureInfo& sig, const Popularity* popularity) {
  AtomChoice best;
  for (std::uint32_t s = 0; s < sig.segmentCount; ++s) {
    const SegmentInfo& segment = db.segments[sig.firstSegment + s];
    const Element* e = &db.elements[segment.firstElement];
    std::uint32_t run = 0;
    for (std::uint32_t i = 0; i < segment.length; ++i) {
      run = IsExact(e[i]) ? run + 1 : 0;
      if (run < 8) continue;
      const std::uint32_t first = i + 1 - 8;
      const ScoredWindow scored = ScoreWindow(e + first, 8, popularity);
      if (scored.score <= best.score) continue;
      best.Take(s, first, 8, scored.score);
      best.values.push_back(scored.window);
    }
  }
  return best;
}

// A window of 7 equal exact bytes and a different eighth: a signature that
// reaches into padding (zeros, int3, nop) and whose one distinctive byte
// follows it. Such windows are only looked up where a run ends in the
// buffer, which costs next to nothing, while any other index would hit all
// through the padding. Scored by the eighth byte alone.
AtomChoice BestRunEndWindow(const Database& db, const SignatureInfo& sig) {
  AtomChoice best;
  for (std::uint32_t s = 0; s < sig.segmentCount; ++s) {
    const SegmentInfo& segment = db.segments[sig.firstSegment + s];
    const Element* e = &db.elements[segment.firstElement];
    std::uint32_t equal = 0;  // exact bytes equal to the one before, ending at i
    for (std::uint32_t i = 0; i < segment.length; ++i) {
      if (!IsExact(e[i])) {
        equal = 0;
        continue;
      }
      if (equal >= 6 && e[i].value != e[i - 1].value) {
        const int score = ByteRarity(e[i].value);
        if (score > best.score) {
          best.Take(s, i - 7, 8, score);
          std::uint64_t window = 0;
          for (std::uint32_t j = 0; j < 8; ++j) window |= std::uint64_t{e[i - 7 + j].value} << (8 * j);
          best.values.push_back(window);
        }
      }
      equal = i > 0 && IsExact(e[i - 1]) && e[i].value == e[i - 1].value ? equal + 1 : 0;
    }
  }
  return best;
}

struct PendingAtom {
  std::uint64_t value;
  std::uint32_t signature;
  std::uint32_t offset;  // within the atom segment
  bool operator<(const PendingAtom& o) const { return value != o.value ? value < o.value : signature < o.signature; }
};

// Which pair tiers a signature may choose when it has an atom for a cheaper
// one. Each pair tier in use costs lookups at every block of the buffer,
// whatever the number of its signatures, so a tier that only a handful of
// signatures would pick is switched off and they make do with their next
// best atom.
struct TierRules {
  bool wide = true;
  bool wideEvery = true;
  bool stridedPair = true;
  bool pair1 = true;
};

// An 8-byte window must be this much rarer than the best 4-byte one (in
// quarter bits) to justify its own index.
constexpr int kWideScoreMargin = 16;

bool NarrowlyAnchored(const SignatureInfo& sig) {
  return sig.anchored && sig.offsetMax - sig.offsetMin < kAnchoredWindow;
}

// The best atom of each kind a signature could be found through; the tier
// rules then pick one. Found once per popularity table, however often the
// tiers are reconsidered.
struct AtomOptions {
  AtomChoice run, eight, every, runEnd, pair1, split1;
  std::array<AtomChoice, kMaxPairStride - kMinPairStride + 1> stridedPair;  // by stride, from kMinPairStride
  const AtomChoice& StridedPair(std::uint32_t stride) const { return stridedPair[stride - kMinPairStride]; }
};

AtomOptions FindAtoms(const Database& db, const SignatureInfo& sig, const Popularity* popularity) {
  AtomOptions options;
  if (NarrowlyAnchored(sig)) return options;
  options.run = BestStridedRun(db, sig, popularity);
  if (options.run.score >= kGoodAtomScore) return options;
  options.eight = BestStridedRun(db, sig, popularity, 8);
  options.every = BestWideWindow(db, sig, popularity);
  options.runEnd = BestRunEndWindow(db, sig);
  for (std::uint32_t stride = kMinPairStride; stride <= kMaxPairStride; ++stride)
    options.stridedPair[stride - kMinPairStride] = BestPairRun(db, sig, stride);
  options.pair1 = BestPairRun(db, sig, 1);
  // No two adjacent bytes to key on: a pair with one open byte between, as
  // in `41??42??43`, still spares trying every start.
  options.split1 = BestPairRun(db, sig, 1, 2);
  return options;
}

// The atoms of every signature, by the table they go to.
struct TierAtoms {
  std::vector<PendingAtom> strided, wide, wideEvery, runEnds, stridedPairs, pairs1, split1;
  void Clear() {
    for (auto* atoms : {&strided, &wide, &wideEvery, &runEnds, &stridedPairs, &pairs1, &split1}) atoms->clear();
  }
};

void ChooseStrategy(Database& db, std::uint32_t index, const AtomOptions& options, TierRules rules,
                    std::uint32_t pairStride, TierAtoms& out) {
  SignatureInfo& sig = db.signatures[index];
  const bool anchored = sig.anchored;
  if (NarrowlyAnchored(sig)) {
    sig.strategy = Strategy::Anchored;
    return;
  }
  // The strided index is the cheapest to scan, but a weak run (zeros, say)
  // would hit at every fourth position of every padding area; the pair
  // index with its 8-byte pre-check copes better with those.
  const AtomChoice* atom = &options.run;
  const int runScore = atom->score;
  sig.strategy = Strategy::Strided;
  // Each tier is judged by its weakest key, in comparable units (a strided
  // window has four bytes, a pair two), with a bonus for the cheaper scan.
  // The every-position pair tier costs a full pass over each buffer, so it
  // is only taken when the strided pairs are clearly weak, as in a run of
  // zeros whose one distinctive byte sits at its end.
  if (runScore < kGoodAtomScore) {
    const int runValue = runScore < 0 ? -1 : runScore / 2 + kStrideScoreMargin;
    const AtomChoice& stridedPair = options.StridedPair(pairStride);
    int pairStrided = stridedPair.score;
    int pair1 = options.pair1.score;
    if (!rules.stridedPair) pairStrided = -1;  // its pairs still serve the every-position tiers
    if (!rules.pair1 && (runScore >= kFallbackRunScore || pairStrided / 8 >= kFallbackPairScore)) pair1 = -1;
    const int valueStrided = pairStrided < 0 ? -1 : pairStrided / 8 + kStrideScoreMargin / 2;
    const int value1 = pair1 < 0 ? -1 : pair1 / 8;
    // A long run whose 4-byte windows are weak (tables of small numbers,
    // code between zero runs) is found through its 8-byte windows at the
    // same stride: in frequency terms a window of w quarter bits looked at
    // every 4th byte beats a pair of p looked at every byte when w + 8 > p.
    const int eight = rules.wide ? options.eight.score : -1;
    const int every = rules.wideEvery ? options.every.score : -1;
    const int pairBest = std::max(pairStrided < 0 ? -1 : pairStrided / 8 + 4, pair1 < 0 ? -1 : pair1 / 8);
    if (eight >= 0 && eight >= runScore + kWideScoreMargin && eight + 8 > pairBest && eight + 8 >= every) {
      atom = &options.eight;
      sig.strategy = Strategy::StridedWide;
    } else if (valueStrided > runValue && (valueStrided >= kGoodPairScore || valueStrided >= value1)) {
      atom = &stridedPair;
      sig.strategy = Strategy::StridedPair;
    } else if (value1 > runValue && value1 > valueStrided) {
      atom = &options.pair1;
      sig.strategy = Strategy::Pair1;
    }
    // An 8-byte window looked at every position replaces a pair looked at
    // every position: about the same lookups, and the window is rarer than
    // any of its pairs (its score undervalues it: runs like zeros followed
    // by one byte are far rarer than their repeated bytes suggest).
    if (every >= 0 && (sig.strategy == Strategy::Pair1 ||
                       (sig.strategy == Strategy::Strided && every >= runScore + 8 + kWideScoreMargin))) {
      atom = &options.every;
      sig.strategy = Strategy::WideEvery;
    }
    if (options.runEnd.score >= 0 && sig.strategy != Strategy::StridedWide) {
      atom = &options.runEnd;
      sig.strategy = Strategy::RunEnd;
    }
  }
  if (atom->score < 0) {
    atom = &options.split1;
    sig.strategy = Strategy::Split1;
  }
  if (atom->score < 0) {
    sig.strategy = anchored ? Strategy::Anchored : Strategy::Exhaustive;
    return;
  }
  sig.atomSegment = atom->segment;
  if (sig.strategy == Strategy::WideEvery || sig.strategy == Strategy::RunEnd) {
    (sig.strategy == Strategy::WideEvery ? out.wideEvery : out.runEnds)
        .push_back({atom->values[0], index, atom->offset});
  } else if (sig.strategy == Strategy::Strided || sig.strategy == Strategy::StridedWide) {
    auto& windows = sig.strategy == Strategy::Strided ? out.strided : out.wide;
    for (std::uint32_t k = 0; k < kAtomStride; ++k) windows.push_back({atom->values[k], index, atom->offset + k});
  } else {
    auto& pairs = sig.strategy == Strategy::StridedPair ? out.stridedPairs
                  : sig.strategy == Strategy::Pair1     ? out.pairs1
                                                        : out.split1;
    for (std::uint32_t k = 0; k < atom->values.size(); ++k) pairs.push_back({atom->values[k], index, atom->offsets[k]});
  }
}

}  // namespace

// How far each segment before the atom segment may start ahead of it.
void SetReachToAtom(Database& db, const SignatureInfo& sig) {
  std::uint64_t reach = 0;
  for (std::uint32_t s = sig.atomSegment; s-- > 0;) {
    const SegmentInfo& after = db.segments[sig.firstSegment + s + 1];
    SegmentInfo& segment = db.segments[sig.firstSegment + s];
    if (reach != SegmentInfo::kFar)
      reach = after.gapMax == kUnbounded ? SegmentInfo::kFar : reach + after.gapMax + segment.length;
    segment.reachToAtom = reach;
  }
}

namespace {

// Marks the entries of a signature that has several under one key. Short
// lists, nearly all of them, are compared pairwise: an allocation per key
// would dominate loading a large stored index.
void MarkRepeated(const AtomEntry* entries, AtomCheck* checks, std::size_t count) {
  constexpr std::size_t kPairwise = 16;
  if (count <= kPairwise) {
    for (std::size_t i = 0; i < count; ++i) {
      bool repeated = false;
      for (std::size_t j = 0; j < count && !repeated; ++j)
        repeated = j != i && entries[j].signature == entries[i].signature;
      checks[i].repeated = repeated;
    }
    return;
  }
  std::vector<std::uint32_t> signatures;
  for (std::size_t i = 0; i < count; ++i) signatures.push_back(entries[i].signature);
  std::sort(signatures.begin(), signatures.end());
  for (std::size_t i = 0; i < count; ++i) {
    auto [lo, hi] = std::equal_range(signatures.begin(), signatures.end(), entries[i].signature);
    checks[i].repeated = hi - lo > 1;
  }
}

}  // namespace

void MarkKey(AtomEntry* entries, AtomCheck* checks, std::size_t count) {
  MarkRepeated(entries, checks, count);
  std::uint32_t group = 0;
  for (std::size_t i = count; i-- > 0;) {
    const bool same =
        i + 1 < count && entries[i].shift == entries[i + 1].shift && entries[i].bytes == entries[i + 1].bytes;
    group = same ? group + 1 : 1;
    entries[i].group = static_cast<std::uint8_t>(std::min<std::uint32_t>(group, AtomEntry::kLongGroup));
  }
  for (std::size_t start = 0; start < count;) {
    std::size_t end = start + 1;
    while (end < count && entries[end].shift == entries[start].shift && entries[end].bytes == entries[start].bytes)
      ++end;
    if (count > kLinearEntries && end - start >= 2) {
      const std::uint32_t filterBytes = GroupFilterBytes(entries[start].group);
      for (std::uint32_t k = 1; k <= filterBytes; ++k) entries[start + k].group = 0;
      for (std::size_t i = start; i < end; ++i) {
        const std::uint32_t bit = GroupFilterBit(entries[i].value, filterBytes);
        entries[start + 1 + bit / 8].group |= static_cast<std::uint8_t>(1u << (bit % 8));
      }
    }
    start = end;
  }
}

namespace {

// Fixed bits of each mask byte, by table: the 32-bit build has no popcount
// instruction to count them with.
constexpr std::array<std::uint8_t, 256> kFixedBits = [] {
  std::array<std::uint8_t, 256> bits{};
  for (unsigned mask = 0; mask < 256; ++mask) bits[mask] = static_cast<std::uint8_t>(std::popcount(mask));
  return bits;
}();

// The pre-check window beside an atom of `length` bytes: of the 8-byte
// windows of the segment that touch the atom or lie right next to it, the
// one with the most fixed bits outside the atom (when that ties, the one
// nearest to the window right after the atom). Bytes of the atom itself tell
// nothing: every entry under the atom's key has them.
// (Each byte's fixed bits are counted once and the windows summed from
// them: loading a stored index derives this for every entry.)
std::uint32_t PreCheckStart(const SegmentView& segment, std::uint32_t offset, std::uint32_t length) {
  const std::uint32_t lastStart = segment.length >= 8 ? segment.length - 8 : 0;
  const std::uint32_t after = std::min(offset + length, lastStart);
  const std::uint32_t first = std::min(after, offset >= 8 ? offset - 8 : 0);
  if (segment.bytes != nullptr) {
    // Every byte fixed: a window's count falls with the atom bytes it
    // covers, which grow and then shrink as the window moves on, so the
    // fewest lie at one end of the range (at `after` when both ends tie).
    auto covered = [&](std::uint32_t start) {
      return std::max(
          0, static_cast<int>(std::min(start + 8, offset + length)) - static_cast<int>(std::max(start, offset)));
    };
    return covered(after) <= covered(first) ? after : first;
  }
  // Fixed bits of each byte from `first` on, those of the atom and those
  // from `end` on counted as none.
  constexpr std::uint32_t kMaxSpan = 8 + 8 + 8 + 8;  // atoms are at most 8 bytes
  std::array<std::uint8_t, kMaxSpan + 8> bits{};
  const std::uint32_t end = std::min(after + 8, segment.length);
  const Element* const elements = segment.elements;
  const std::uint32_t stop = std::min(end, first + kMaxSpan);
  for (std::uint32_t at = first; at < stop; ++at) {
    const Element& e = elements[at];
    const bool counted = (at < offset || at >= offset + length) & (e.alternatives == 0);
    bits[at - first] = static_cast<std::uint8_t>(kFixedBits[e.mask] * static_cast<unsigned>(counted));
  }
  // The window from `after`, then each one a byte earlier: a byte comes in,
  // one goes out.
  int sum = 0;
  for (std::uint32_t k = after - first; k < after - first + 8; ++k) sum += bits[k];
  std::uint32_t best = after;
  int bestBits = sum;
  for (std::uint32_t start = after; start-- > first;) {
    sum += bits[start - first] - bits[start - first + 8];
    if (sum > bestBits) {
      best = start;
      bestBits = sum;
    }
  }
  return best;
}

// The value and mask of the pattern's 8 bytes from `start` (0 past the
// segment's end and where a byte is a set of alternatives), and which of
// them are wholly fixed (bit k: byte k).
struct MaskedWindow {
  std::uint32_t start = 0;
  std::uint64_t value = 0, mask = 0;
  std::uint8_t fixed = 0;
  std::uint8_t any = 0;  // bit k: byte k has fixed bits
};

// Built in 32-bit halves, without branches: loading a stored index derives
// three windows per entry, and the 32-bit build shifts a 64-bit value by a
// variable count with several instructions and a branch.
MaskedWindow WindowAt(const SegmentView& segment, std::uint32_t start) {
  MaskedWindow window{start};
  if (start >= segment.length) return window;
  const std::uint32_t count = std::min<std::uint32_t>(8, segment.length - start);
  std::uint32_t value[2] = {}, mask[2] = {}, fixed = 0, any = 0;
  if (segment.bytes != nullptr) {
    // Every byte fixed: the bytes as they are, from the segment's copy of
    // them (a quarter of the elements' size: fewer pages for a load that
    // visits the patterns at random).
    const std::uint8_t* const bytes = segment.bytes + start;
    if (count == 8)
      std::memcpy(value, bytes, 8);  // little-endian, as the scan reads windows
    else
      for (std::uint32_t k = 0; k < count; ++k) value[k / 4] |= std::uint32_t{bytes[k]} << (8 * (k % 4));
    fixed = any = (1u << count) - 1;
    window.value = value[0] | std::uint64_t{value[1]} << 32;
    window.mask = kByteMasks[fixed];
    window.fixed = window.any = static_cast<std::uint8_t>(fixed);
    return window;
  }
  const Element* const elements = segment.elements + start;
  auto take = [&](std::uint32_t k) {
    const Element& e = elements[k];
    const std::uint32_t keep = e.alternatives != 0 ? 0 : 0xFF, byteMask = e.mask & keep;
    value[k / 4] |= (e.value & keep) << (8 * (k % 4));
    mask[k / 4] |= byteMask << (8 * (k % 4));
    fixed |= static_cast<std::uint32_t>(byteMask == 0xFF) << k;
    any |= static_cast<std::uint32_t>(byteMask != 0) << k;
  };
  if (count == 8) {
#pragma GCC unroll 8
    for (std::uint32_t k = 0; k < 8; ++k) take(k);  // nearly every window is whole
  } else {
    for (std::uint32_t k = 0; k < count; ++k) take(k);
  }
  window.value = value[0] | std::uint64_t{value[1]} << 32;
  window.mask = mask[0] | std::uint64_t{mask[1]} << 32;
  window.fixed = static_cast<std::uint8_t>(fixed);
  window.any = static_cast<std::uint8_t>(any);
  return window;
}

// The bytes [lo, hi) of an 8-byte window from `start`, bit k for byte k
// (8-bit masks rather than 64-bit ones: the 32-bit build splits those).
[[gnu::always_inline]] inline std::uint32_t BytesWithin(std::uint32_t start, std::uint32_t lo, std::uint32_t hi) {
  // Without branches: which way each goes follows the pattern, at random.
  const int from = std::clamp(static_cast<int>(lo) - static_cast<int>(start), 0, 8);
  const int to = std::clamp(static_cast<int>(hi) - static_cast<int>(start), 0, 8);
  return ((1u << to) - 1) & ~((1u << from) - 1);  // none when from >= to
}

// Adds `window` to the entry's further checks when it holds fixed bits
// that neither the atom nor the hot window [hot, hot + 8) cover.
[[gnu::always_inline]] inline void AddCheck(const MaskedWindow& window, std::uint32_t atom, std::uint32_t length,
                                            std::uint32_t hot, IndexedAtom& indexed) {
  if (indexed.check.windows == AtomCheck::kMaxWindows) return;
  const std::uint32_t covered =
      BytesWithin(window.start, atom, atom + length) | BytesWithin(window.start, hot, hot + 8);
  if ((window.any & ~covered) == 0) return;
  indexed.AddWindow(window.value, window.mask,
                    static_cast<std::int32_t>(window.start) - static_cast<std::int32_t>(atom));
}

}  // namespace

SegmentView ViewOf(const Database& db, const SegmentInfo& segment) {
  return {db.elements.data() + segment.firstElement,
          segment.exactBytes != SegmentInfo::kNone ? db.exactBytes.data() + segment.exactBytes : nullptr,
          segment.length};
}

SegmentEnds EndsOf(const SegmentView& segment) {
  if (segment.length <= 8) return {};
  if (segment.bytes != nullptr) {
    // Every byte fixed: the bytes as they are, all compared.
    std::uint32_t head[2], tail[2];
    std::memcpy(head, segment.bytes, 8);  // little-endian, as the scan reads windows
    std::memcpy(tail, segment.bytes + segment.length - 8, 8);
    return {head[0] | std::uint64_t{head[1]} << 32,
            ~std::uint64_t{0},
            tail[0] | std::uint64_t{tail[1]} << 32,
            ~std::uint64_t{0},
            0xFF,
            0xFF,
            0xFF,
            0xFF};
  }
  const MaskedWindow head = WindowAt(segment, 0), tail = WindowAt(segment, segment.length - 8);
  return {head.value, head.mask, tail.value, tail.mask, head.fixed, tail.fixed, head.any, tail.any};
}

IndexedAtom PreCheckAt(const Database& db, const SegmentInfo& segment, std::uint32_t signature, std::uint32_t offset,
                       std::uint32_t length, bool shortKey) {
  const SegmentView view = ViewOf(db, segment);
  return PreCheckAt(view, EndsOf(view), signature, offset, length, shortKey);
}

IndexedAtom PreCheckAt(const SegmentView& segment, const SegmentEnds& ends, std::uint32_t signature,
                       std::uint32_t offset, std::uint32_t length, bool shortKey) {
  IndexedAtom indexed;
  indexed.around = 0;
  indexed.aroundFixed = 0;
  AtomEntry& entry = indexed.entry;
  AtomCheck& check = indexed.check;
  entry.signature = signature;
  check.offset = offset & kMaxAtomOffset;  // below kMaxElements
  const MaskedWindow beside = WindowAt(segment, PreCheckStart(segment, offset, length));
  const bool hasTail = segment.length > 8;
  const MaskedWindow tail =
      hasTail ? MaskedWindow{segment.length - 8, ends.tailValue, ends.tailMask, ends.tailFixed, ends.tailAny} : beside;
  // Under a short key the segment's last 8 bytes come first, when they hold
  // fixed bits beyond the atom and lie close enough for AtomEntry::shift.
  const bool tailFirst = shortKey && hasTail &&
                         tail.start <= offset + static_cast<std::uint32_t>(std::numeric_limits<std::int16_t>::max()) &&
                         (tail.any & ~BytesWithin(tail.start, offset, offset + length)) != 0;
  const MaskedWindow& hot = tailFirst ? tail : beside;
  entry.shift = static_cast<std::int16_t>(static_cast<std::int32_t>(hot.start) - static_cast<std::int32_t>(offset));
  entry.bytes = hot.fixed;
  entry.value = hot.value & kByteMasks[entry.bytes];
  const std::uint32_t around[4] = {offset - 2, offset - 1, offset + length, offset + length + 1};
  if (segment.bytes != nullptr) {
    const std::uint8_t* const bytes = segment.bytes;
    for (unsigned k = 0; k < 4; ++k) {
      if (around[k] >= segment.length) continue;  // below 0: wraps
      indexed.around |= std::uint32_t{bytes[around[k]]} << (8 * k);
      indexed.aroundFixed |= static_cast<std::uint8_t>(1u << k);
    }
  } else {
    const Element* const elements = segment.elements;
    for (unsigned k = 0; k < 4; ++k) {
      if (around[k] >= segment.length || !IsExact(elements[around[k]])) continue;
      indexed.around |= std::uint32_t{elements[around[k]].value} << (8 * k);
      indexed.aroundFixed |= static_cast<std::uint8_t>(1u << k);
    }
  }
  AddCheck(beside, offset, length, hot.start, indexed);
  if (hasTail) {
    AddCheck(tail, offset, length, hot.start, indexed);
    AddCheck(MaskedWindow{0, ends.headValue, ends.headMask, ends.headFixed, ends.headAny}, offset, length, hot.start,
             indexed);
  }
  // Half-fixed bytes (nibbles, bit masks) that the hot check leaves out.
  if (hot.any != hot.fixed && check.windows < AtomCheck::kMaxWindows)
    indexed.AddWindow(hot.value, hot.mask, entry.shift);
  return indexed;
}

namespace {

IndexedAtom PreCheck(const Database& db, const PendingAtom& atom, std::uint32_t length, bool shortKey) {
  const SignatureInfo& sig = db.signatures[atom.signature];
  const SegmentInfo& segment = db.segments[sig.firstSegment + sig.atomSegment];
  return PreCheckAt(db, segment, atom.signature, atom.offset, length, shortKey);
}

}  // namespace

// By pre-check position and compared bytes, then value.
bool SearchOrder(const AtomEntry& a, const AtomEntry& b) {
  if (a.shift != b.shift) return a.shift < b.shift;
  if (a.bytes != b.bytes) return a.bytes < b.bytes;
  return a.value != b.value ? a.value < b.value : a.signature < b.signature;
}

void SizeAtomIndex(AtomIndex& index, unsigned wordShift, unsigned tableShift) {
  index.wordShift = wordShift;
  index.bitmap.assign(std::size_t{1} << (32 - wordShift), 0);
  index.tableShift = tableShift;
  index.table.assign(std::size_t{1} << (32 - tableShift), AtomSlot{});
}

AtomSlot& PlaceKey(AtomIndex& index, std::uint32_t hash, std::uint32_t first, std::uint32_t count,
                   std::uint32_t guard) {
  index.bitmap[hash >> index.wordShift] |= index.FilterBits(hash);
  const std::size_t mask = index.table.size() - 1;
  std::size_t slot = hash >> index.tableShift;
  while (index.table[slot].count != 0) slot = (slot + 1) & mask;
  AtomSlot& entry = index.table[slot];
  entry.hash = hash;
  entry.first = first;
  entry.count = count & 0x7FFFFFFFu;
  entry.guard = guard;
  return entry;
}

// Bits that two slots set can never be switched off during a scan.
void MarkOwnedBits(AtomIndex& index) {
  std::vector<std::uint32_t> once(index.bitmap.size()), more(index.bitmap.size());
  for (const AtomSlot& slot : index.table) {
    if (slot.count == 0) continue;
    const std::uint32_t word = slot.hash >> index.wordShift, bits = index.FilterBits(slot.hash);
    more[word] |= once[word] & bits;
    once[word] |= bits;
  }
  for (AtomSlot& slot : index.table)
    if (slot.count != 0) slot.ownsBit = (more[slot.hash >> index.wordShift] & index.FilterBits(slot.hash)) == 0;
}

namespace {

// Appends the entries of one key, in the order the scan binary-searches.
template <class Index>
void AppendKey(std::vector<IndexedAtom>& atoms, Index& index) {
  std::sort(atoms.begin(), atoms.end(),
            [](const IndexedAtom& x, const IndexedAtom& y) { return SearchOrder(x.entry, y.entry); });
  const std::size_t first = index.entries.size();
  for (const IndexedAtom& atom : atoms) {
    index.entries.push_back(atom.entry);
    index.checks.push_back(atom.check);
    index.more.push_back(atom.more);
  }
  MarkKey(index.entries.data() + first, index.checks.data() + first, atoms.size());
  atoms.clear();
}

template <class Index>
void ReserveEntries(Index& index, std::size_t count) {
  index.entries.reserve(count);
  index.checks.reserve(count);
  index.more.reserve(count);
}

void BuildAtomIndex(const Database& db, std::vector<PendingAtom>& atoms, std::uint32_t width, AtomIndex& index) {
  index.width = width;
  if (atoms.empty()) return;
  struct Keyed {
    std::uint32_t hash;
    PendingAtom atom;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(atoms.size());
  for (const PendingAtom& atom : atoms) keyed.push_back({index.Hash(atom.value), atom});
  std::sort(keyed.begin(), keyed.end(),
            [](const Keyed& a, const Keyed& b) { return a.hash != b.hash ? a.hash < b.hash : a.atom < b.atom; });
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < keyed.size(); ++i) distinct += i == 0 || keyed[i].hash != keyed[i - 1].hash;

  // About 32 bits per atom, but no more than 8M bits (1 MiB). That is more
  // than many CPUs' second-level cache, yet each false pass of a smaller,
  // fuller filter costs a probe of a table larger still: with 50,000
  // signatures 1 MiB scans 8 % faster than 512 KiB.
  const unsigned bitmapBits = std::clamp(static_cast<unsigned>(std::bit_width(distinct * 32)), 12u, 23u);
  const unsigned tableBits = std::clamp(static_cast<unsigned>(std::bit_width(distinct * 2)), 4u, 28u);
  SizeAtomIndex(index, 32 - (bitmapBits - 5), 32 - tableBits);
  ReserveEntries(index, atoms.size());

  std::vector<IndexedAtom> key;
  for (std::size_t i = 0; i < keyed.size();) {
    const std::uint32_t hash = keyed[i].hash;
    const auto first = static_cast<std::uint32_t>(index.entries.size());
    std::size_t end = i;
    while (end < keyed.size() && keyed[end].hash == hash) ++end;
    const bool shortKey = end - i <= kLinearEntries;
    std::uint32_t guard = 0;
    for (; i < end; ++i) {
      key.push_back(PreCheck(db, keyed[i].atom, width, shortKey));
      guard |= key.back().SlotGuard();
    }
    AppendKey(key, index);
    PlaceKey(index, hash, first, static_cast<std::uint32_t>(index.entries.size()) - first, guard);
  }
  MarkOwnedBits(index);
}

void BuildPairIndex(const Database& db, std::vector<PendingAtom>& pairs, std::uint32_t distance, PairIndex& index) {
  if (pairs.empty()) return;
  std::sort(pairs.begin(), pairs.end());
  index.bitmap.assign(65536 / 32, 0);
  index.first.assign(65537, 0);
  index.guards.assign(65536, 0);
  index.guardsBefore.assign(65536, 0);
  for (const PendingAtom& pair : pairs) ++index.first[static_cast<std::size_t>(pair.value) + 1];
  for (std::size_t k = 1; k < index.first.size(); ++k) index.first[k] += index.first[k - 1];
  ReserveEntries(index, pairs.size());
  std::vector<IndexedAtom> key;
  for (std::size_t i = 0; i < pairs.size();) {
    const auto value = static_cast<std::uint32_t>(pairs[i].value);
    index.bitmap[value / 32] |= std::uint32_t{1} << (value % 32);
    std::size_t end = i;
    while (end < pairs.size() && pairs[end].value == value) ++end;
    const bool shortKey = end - i <= kLinearEntries;
    for (; i < end; ++i) {
      key.push_back(PreCheck(db, pairs[i], 2, shortKey));
      index.guards[value] |= key.back().PairGuard(distance);
      index.guardsBefore[value] |= key.back().PairGuardBefore();
    }
    AppendKey(key, index);
  }
}

}  // namespace

namespace {

// Fewer signatures than this in a pair tier do not pay for its lookups.
std::size_t MinTierMembers(const Database& db) { return std::max<std::size_t>(32, db.signatures.size() / 64); }

struct TierCounts {
  std::size_t wide = 0, wideEvery = 0, stridedPair = 0, pair1 = 0;
  bool stridedPairAllHaveRuns = true;  // every StridedPair signature also has a good enough strided run
};

// Costs of the passes over a buffer, in units of one pair lookup: a pair
// hit (the branch it mispredicts, its key's entries and their pre-checks)
// costs about 70 lookups, and a hashed window's filter test about 3, as
// measured on PE images with 10,000 and 50,000 random signatures.
constexpr double kPairHitCost = 70;
constexpr double kWindowLookupCost = 3;

// Share of buffer positions estimated to hold the pair `key`, from the byte
// rarities as if the bytes were independent (quarter bits).
double PairFrequency(std::uint32_t key) {
  return std::exp2(-(ByteRarity(static_cast<std::uint8_t>(key)) + ByteRarity(static_cast<std::uint8_t>(key >> 8))) /
                   4.0);
}

// Cost per buffer byte of a pair tier looked up at every `stride`-th
// position: its lookups and the hits its distinct keys are expected to get.
double PairTierCost(const std::vector<PendingAtom>& pairs, std::uint32_t stride) {
  if (pairs.empty()) return 0;
  std::vector<bool> seen(65536);
  double hits = 0;
  for (const PendingAtom& pair : pairs) {
    const auto key = static_cast<std::uint32_t>(pair.value);
    if (seen[key]) continue;
    seen[key] = true;
    hits += PairFrequency(key);
  }
  return (1 + kPairHitCost * hits) / stride;
}

// What the scan is expected to pay per buffer byte for the tiers that
// differ between pair strides (the strided 4-byte tier is in every plan).
double PassCost(const TierAtoms& atoms, std::uint32_t pairStride) {
  double cost =
      PairTierCost(atoms.stridedPairs, pairStride) + PairTierCost(atoms.pairs1, 1) + PairTierCost(atoms.split1, 1);
  if (!atoms.wide.empty()) cost += kWindowLookupCost / kAtomStride;
  if (!atoms.wideEvery.empty()) cost += kWindowLookupCost;
  return cost;
}

}  // namespace

void BuildIndex(Database& db) {
  const std::size_t count = db.signatures.size();
  std::vector<AtomOptions> options(count);
  TierAtoms atoms;
  for (std::uint32_t i = 0; i < count; ++i) {
    options[i] = FindAtoms(db, db.signatures[i], nullptr);
    ChooseStrategy(db, i, options[i], {}, kMinPairStride, atoms);
  }
  Popularity popularity;
  for (const auto* tier : {&atoms.strided, &atoms.wide, &atoms.wideEvery})
    for (const PendingAtom& atom : *tier) ++popularity[atom.value];
  for (std::uint32_t i = 0; i < count; ++i) options[i] = FindAtoms(db, db.signatures[i], &popularity);

  auto choose = [&](TierRules rules, std::uint32_t pairStride) {
    atoms.Clear();
    TierCounts counts;
    for (std::uint32_t i = 0; i < count; ++i) {
      ChooseStrategy(db, i, options[i], rules, pairStride, atoms);
      const SignatureInfo& sig = db.signatures[i];
      if (sig.strategy == Strategy::StridedPair) {
        ++counts.stridedPair;
        counts.stridedPairAllHaveRuns = counts.stridedPairAllHaveRuns && options[i].run.score >= kFallbackRunScore;
      }
      counts.pair1 += sig.strategy == Strategy::Pair1;
      counts.wide += sig.strategy == Strategy::StridedWide;
      counts.wideEvery += sig.strategy == Strategy::WideEvery;
    }
    return counts;
  };
  // Tiers too few signatures use are switched off until none is left, since
  // their signatures' next choices can fill another tier only a little.
  const std::size_t fewest = MinTierMembers(db);
  auto few = [fewest](std::size_t members) { return members > 0 && members < fewest; };
  auto settle = [&](std::uint32_t pairStride) {
    TierRules rules;
    TierCounts counts = choose(rules, pairStride);
    for (;;) {
      const TierRules before = rules;
      rules.wide = rules.wide && !few(counts.wide);
      rules.wideEvery = rules.wideEvery && !few(counts.wideEvery);
      rules.pair1 = rules.pair1 && !few(counts.pair1);
      rules.stridedPair =
          rules.stridedPair && !(few(counts.stridedPair) &&
                                 (counts.stridedPairAllHaveRuns || counts.pair1 >= fewest || counts.wideEvery > 0));
      if (rules.wide == before.wide && rules.wideEvery == before.wideEvery && rules.pair1 == before.pair1 &&
          rules.stridedPair == before.stridedPair)
        break;
      counts = choose(rules, pairStride);
    }
  };
  // A longer pair stride means fewer lookups but forces each signature to
  // key on more of its pairs, which may be common ones: each stride's plan
  // is made and the cheapest kept (the shortest on a tie).
  double cheapest = 0;
  for (std::uint32_t stride = kMinPairStride; stride <= kMaxPairStride; ++stride) {
    settle(stride);
    const double cost = PassCost(atoms, stride);
    if (stride == kMinPairStride || cost < cheapest) {
      cheapest = cost;
      db.pairStride = stride;
    }
  }
  if (db.pairStride != kMaxPairStride) settle(db.pairStride);
  for (std::uint32_t i = 0; i < db.signatures.size(); ++i) {
    SetReachToAtom(db, db.signatures[i]);
    switch (db.signatures[i].strategy) {
      case Strategy::Anchored:
        db.anchoredSignatures.push_back(i);
        break;
      case Strategy::Exhaustive:
        db.exhaustiveSignatures.push_back(i);
        break;
      default:
        break;
    }
  }
  BuildAtomIndex(db, atoms.strided, 4, db.strided);
  BuildAtomIndex(db, atoms.wide, 8, db.stridedWide);
  BuildAtomIndex(db, atoms.wideEvery, 8, db.wideEvery);
  BuildAtomIndex(db, atoms.runEnds, 8, db.runEnds);
  BuildPairIndex(db, atoms.stridedPairs, 1, db.stridedPairs);
  BuildPairIndex(db, atoms.pairs1, 1, db.pairs1);
  BuildPairIndex(db, atoms.split1, 2, db.split1);
}

}  // namespace zq::detail
