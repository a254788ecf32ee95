// The compiled, immutable signature database: flat pattern tables plus the
// atom index that the scanner's prefilter walks. Built once by the loader,
// then only read, so one Database can serve any number of Scanners at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "KeyFilter.h"
#include "Pattern.h"
#include "Prefilter.h"
#include "zqengine.h"

namespace zq {

namespace detail {

struct SegmentInfo {
  std::uint32_t firstElement = 0;    // index into Database::elements
  std::uint32_t length = 0;          // element count
  std::uint32_t gapMin = 0;          // gap before this segment
  std::uint32_t gapMax = 0;          // kUnbounded: no upper bound
  std::uint32_t exactBytes = kNone;  // index into Database::exactBytes when all elements are exact
  std::int32_t leadByte = -1;        // value of the first element when exact, for memchr skipping
  // Largest distance from this segment's start to the start of the
  // signature's atom segment (kFar: an unbounded gap lies between, or the
  // segment follows the atom). Lets the matcher skip data that no match
  // through a later atom hit could use.
  std::uint64_t reachToAtom = kFar;
  // Its checks (Database::checks), for a segment of 8 elements or more that
  // is not all fixed bytes: verifying it costs these and nothing else.
  std::uint32_t firstCheck = 0;
  std::uint32_t checkCount = 0;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  static constexpr std::uint64_t kFar = ~std::uint64_t{0};
  bool operator==(const SegmentInfo&) const = default;
};

// One step of verifying a segment at a start: the 8 bytes from `offset`
// compared under a mask (fixed bytes, nibbles, and byte sets that are all
// the values of some bits, as a letter in either case), or, when `set` is
// not 0, the byte at `offset` looked up in alternative set `set` - 1. Runs
// of `??` have no step at all.
struct SegmentCheck {
  std::uint64_t value = 0;
  std::uint64_t mask = 0;
  std::uint32_t offset = 0;
  std::uint32_t set = 0;
  bool operator==(const SegmentCheck&) const = default;
};

enum class Strategy : std::uint8_t {
  Strided,      // a run of 7 fixed bytes: found through the strided 4-byte index
  StridedWide,  // a run of 11 fixed bytes: found through the strided 8-byte index
  WideEvery,    // 8 fixed bytes: found through the 8-byte index looked up at every position
  StridedPair,  // a run of pairStride + 1 keyable bytes: found through the pair index at every pairStride-th position
  Pair1,        // found through a pair of fixed bytes, at any position
  Split1,       // found through two fixed bytes with one byte between them, at any position
  Anchored,     // offset window small enough to try every start directly
  Exhaustive,   // no fixed pair of bytes at all: every start is tried
  RunEnd,       // 7 equal fixed bytes and a different one: found through the 8-byte index looked up where runs end
};

struct SignatureInfo {
  std::uint32_t firstSegment = 0;
  std::uint32_t segmentCount = 0;
  std::uint32_t offsetMin = 0;                  // allowed match starts: [offsetMin, offsetMax]
  std::uint64_t offsetMax = ~std::uint64_t{0};  // unanchored: no limit, even past 4 GiB
  bool anchored = false;
  std::uint32_t atomSegment = 0;  // segment holding the atom (index relative to firstSegment)
  std::uint8_t targetType = 0;
  std::uint32_t rule = 0;                   // reported entry (Database::rules) it belongs to
  std::uint8_t subsignature = 0;            // its index there, for a logical rule
  OffsetSpec offset;                        // as written; Anywhere/Absolute are already in offsetMin..offsetMax
  bool relative = false;                    // offset resolved per buffer (EOF, EP, sections)
  std::uint32_t countedSlot = kNotCounted;  // its matches are counted (Scanner state slot)
  static constexpr std::uint32_t kNotCounted = 0xFFFFFFFFu;
  Strategy strategy = Strategy::Exhaustive;
};

// A reported entry: an extended signature (one or more patterns) or a
// logical one (an expression over its subsignatures' patterns).
struct RuleInfo {
  std::uint8_t targetType = 0;
  bool logical = false;
  std::uint8_t subsignatureCount = 0;
  Range fileSize, entryPoint, sectionCount;
  std::vector<ExprNode> expression;
};

// A signature found through an atom, with a quick pre-check: 8 buffer
// bytes compared with the pattern's fixed bytes there. Under a key with
// few entries, which the scan tries one by one, the window is the last 8
// bytes of the atom's segment: bytes far from the atom are the least
// correlated with it (code around a common instruction is common too, and
// signatures drawn from code often differ from it only further on). Under a
// key with many entries, which the scan binary-searches by window value, it
// is the window with the most fixed bytes beside the atom (an atom at the
// end of a run of zeros is checked together with the zeros), at the same
// place for most entries. Most false atom hits fail this one comparison
// instead of a call into the matcher.
//
// The entries a hit walks hold only this hot part, 16 bytes, four to a
// cache line; what the few entries that pass need next sits in a parallel
// array of AtomCheck.
struct AtomEntry {
  std::uint64_t value = 0;  // window bytes; 0 where `bytes` leaves a byte out
  std::uint32_t signature = 0;
  std::int16_t shift = 0;  // the window starts this many bytes from the atom
  std::uint8_t bytes = 0;  // bit k: byte k of the window is compared (a fixed byte)
  // At the start of a run of equal shift and bytes under its key: the
  // entries from this one to the run's end (kLongGroup: that many or more),
  // which a long list is binary-searched by. In a run of two or more under
  // a key of more than kLinearEntries, the next GroupFilterBytes(group)
  // entries' bytes here hold a filter of the run's values (GroupFilterBit),
  // which turns away most searches that would find nothing; elsewhere
  // unused.
  std::uint8_t group = 0;
  static constexpr std::uint8_t kLongGroup = 0xFF;
  bool operator==(const AtomEntry&) const = default;
};
// Keys with more entries than this are binary-searched.
inline constexpr std::uint32_t kLinearEntries = 8;
static_assert(sizeof(AtomEntry) == 16, "four hot entries to a cache line");

// The 64-bit mask of a window's compared bytes.
inline constexpr std::array<std::uint64_t, 256> kByteMasks = [] {
  std::array<std::uint64_t, 256> masks{};
  for (unsigned bits = 0; bits < 256; ++bits)
    for (unsigned k = 0; k < 8; ++k)
      if ((bits >> k) & 1) masks[bits] |= std::uint64_t{0xFF} << (8 * k);
  return masks;
}();

// Further checks of an entry whose hot pre-check passed: up to three 8-byte
// windows of the atom's segment compared under a mask (0 where the pattern
// leaves a bit open), `shift` bytes from the atom: the window beside the
// atom or the segment's last 8 bytes (whichever the hot check did not
// take), its first 8 bytes (signatures drawn from real code often share
// much with common code and differ only further on), and the hot window
// again under its full mask when it holds half-fixed bytes.
//
// The first window, which turns away nearly every candidate the hot check
// lets through, is kept with what a candidate needs next, 24 bytes; the
// others sit in a parallel array of AtomMoreChecks.
struct AtomCheck {
  static constexpr unsigned kMaxWindows = 3;
  std::uint64_t value = 0;
  std::uint64_t mask = 0;
  std::int32_t shift = 0;
  std::uint32_t offset : 27 = 0;  // of the atom within its segment (the signature's atomSegment)
  std::uint32_t windows : 2 = 0;  // windows in use, this one first
  // The signature has other entries under the same key (a run like
  // 41414141414141 gives one window at several offsets): the scan then
  // hands the matcher its candidates in order of start.
  std::uint32_t repeated : 1 = 0;
  bool operator==(const AtomCheck&) const = default;
};
static_assert(sizeof(AtomCheck) == 24, "an entry's first further check in 24 bytes");

struct AtomMoreChecks {
  std::uint64_t value[AtomCheck::kMaxWindows - 1] = {};
  std::uint64_t mask[AtomCheck::kMaxWindows - 1] = {};
  std::int32_t shift[AtomCheck::kMaxWindows - 1] = {};
  bool operator==(const AtomMoreChecks&) const = default;
};
inline constexpr std::uint32_t kMaxAtomOffset = (1u << 27) - 1;
static_assert(kMaxElements <= kMaxAtomOffset, "an atom offset fits AtomCheck::offset");

// The guard bits of the two bytes before an atom (`before`, as the scan
// reads them) and of the two after it (`after`, `width` bytes on): each
// pair hashed to one of 16 bits, the bytes before in the low half of the
// guard and those after in the high half. Halves of their own let a pattern
// that knows only one side (an atom at the end of its segment, say) still
// turn hits away on that side, and with few entries per slot two 16-bit
// tests pass fewer hits than one 32-bit test.
inline unsigned SlotGuardHalfBit(std::uint16_t bytes) { return (bytes * 0x9E3779B1u) >> 28; }
inline std::uint32_t SlotGuardBits(std::uint16_t before, std::uint16_t after) {
  return (std::uint32_t{1} << SlotGuardHalfBit(before)) | (std::uint32_t{1} << (16 + SlotGuardHalfBit(after)));
}

// Open-addressing table from an atom's 32-bit hash to the range of entries
// of the atoms with that hash. The hash of a 4-byte atom is a bijection, so
// there each slot holds one atom; 8-byte atoms that share a hash share a
// slot, and the matcher tells them apart (such a pair is rare enough that
// the pre-checks need not cover the atom).
struct AtomSlot {
  std::uint32_t hash = 0;
  std::uint32_t first = 0;       // into the index's entries
  std::uint32_t count : 31 = 0;  // 0: empty slot
  // No other slot's atoms hash to this slot's bitmap bit, so a scan may
  // clear the bit (in its own copy) once every signature of the slot has
  // matched.
  std::uint32_t ownsBit : 1 = 0;
  // SlotGuardBits(before, after) all set when some entry's pattern may have
  // those bytes around the atom (every bit of a half when one leaves that
  // side open or ends there).
  // Atoms of real code recur in other code: most such hits differ right
  // beside the atom and are turned away here, in the slot already fetched,
  // before any entry is read.
  std::uint32_t guard = 0;
  bool operator==(const AtomSlot&) const = default;
};
static_assert(sizeof(AtomSlot) == 16, "four slots to a cache line");

inline std::uint32_t AtomHash(std::uint32_t window) { return window * kAtomHashMultiplier; }
// Each half mixed into the high bits, which are the ones used.
inline std::uint32_t WideAtomHash(std::uint64_t window) {
  return (static_cast<std::uint32_t>(window) * kAtomHashMultiplier) ^
         (static_cast<std::uint32_t>(window >> 32) * kWideHashMultiplier);
}

// Bytes of the filter of a run of entries whose first has `group` (two or
// more), 8 bits each, and the bit of a window value there.
inline std::uint32_t GroupFilterBytes(std::uint8_t group) { return group - 1u; }
inline std::uint32_t GroupFilterBit(std::uint64_t value, std::uint32_t filterBytes) {
  return static_cast<std::uint32_t>((std::uint64_t{WideAtomHash(value)} * (8 * filterBytes)) >> 32);
}

// The two bits an atom sets in its word of a blocked Bloom filter, from a
// second mix of its hash (whose top bits choose the word).
inline std::uint32_t BloomBits(std::uint32_t hash) {
  const std::uint32_t mixed = hash * kBloomMultiplier;
  return (std::uint32_t{1} << (mixed >> 27)) | (std::uint32_t{1} << ((mixed >> 22) & 31));
}

// The one bit an 8-byte atom sets in its word: the hash bits below the word index.
inline std::uint32_t WideFilterBit(std::uint32_t hash, unsigned wordShift) {
  return std::uint32_t{1} << ((hash >> (wordShift - 5)) & 31);
}

// A window of hash `hash` may be an atom: its word holds all its `bits`.
inline bool MayHold(FilterView filter, std::uint32_t hash, std::uint32_t bits) {
  return (filter.words[hash >> filter.wordShift] & bits) == bits;
}

// Prefilter over hashed 4- or 8-byte windows, then the exact table. For
// 4-byte atoms the prefilter is a blocked Bloom filter: each atom sets two
// bits in one 32-bit word, so a window costs one load and a compare, and a
// window that is no atom passes far less often than with one bit per atom
// (each such pass costs a probe of the table, far out of cache). 8-byte
// atoms are rare enough that most passes are real; they set one bit.
struct AtomIndex {
  std::uint32_t width = 4;  // bytes per atom
  std::uint32_t Hash(std::uint64_t atom) const {
    return width == 4 ? AtomHash(static_cast<std::uint32_t>(atom)) : WideAtomHash(atom);
  }
  template <bool TwoBits>
  std::uint32_t FilterBits(std::uint32_t hash) const {
    return TwoBits ? BloomBits(hash) : WideFilterBit(hash, wordShift);
  }
  std::uint32_t FilterBits(std::uint32_t hash) const {
    return width == 4 ? FilterBits<true>(hash) : FilterBits<false>(hash);
  }
  unsigned wordShift = 32;            // word index = hash >> wordShift
  std::vector<std::uint32_t> bitmap;  // 32-bit words: cheap on the 32-bit DLL too
  unsigned tableShift = 32;
  std::vector<AtomSlot> table;
  std::vector<AtomEntry> entries;
  std::vector<AtomCheck> checks;     // parallel to entries
  std::vector<AtomMoreChecks> more;  // parallel to entries
  std::vector<KeyFilter> filters;    // by first entry
  bool operator==(const AtomIndex&) const = default;
};

// The byte after a pair key's second byte (or the one before its first),
// hashed to one of 8 bits.
inline unsigned PairGuardBit(std::uint8_t after) { return (after * 0x9E3779B1u) >> 29; }

struct PairIndex {
  std::vector<std::uint32_t> bitmap;  // empty when no signature uses it
  std::vector<std::uint32_t> first;   // 65537 range starts into entries
  // Per key: bit PairGuardBit(b) set when some entry's pattern may have b
  // right after the pair (every bit when one leaves that byte open); 0: no
  // entries. Most hits of a common pair are turned away by this one byte,
  // which the scan has just read to find the key, before any entry is read.
  std::vector<std::uint8_t> guards;
  // Per key: the same for the byte right before the pair, tested next: a
  // pair of common code bytes passes one guard far more often than two.
  std::vector<std::uint8_t> guardsBefore;
  std::vector<AtomEntry> entries;
  std::vector<AtomCheck> checks;     // parallel to entries
  std::vector<AtomMoreChecks> more;  // parallel to entries
  std::vector<KeyFilter> filters;    // by first entry
  bool operator==(const PairIndex&) const = default;
};

// Windows at every kAtomStride-th buffer position are looked up in the
// strided index. A run of kAtomStride + 3 fixed bytes has a 4-byte window at
// such a position wherever the run lies, so all kAtomStride windows of the
// run are indexed and the scan does a quarter of the work.
inline constexpr std::uint32_t kAtomStride = 4;
inline constexpr std::uint32_t kStridedRun = kAtomStride + 3;

// The strides the strided pair index may be looked up at; the index
// builder picks the one its keys make cheapest.
inline constexpr std::uint32_t kMinPairStride = 2;
inline constexpr std::uint32_t kMaxPairStride = 4;

}  // namespace detail

class Database {
 public:
  std::uint32_t formatVersion = 0;
  std::uint32_t buildDate = 0;
  bool indexStored = false;  // the index was read from the library, not built on load

  std::vector<std::string> names;  // of each rule
  std::vector<detail::RuleInfo> rules;
  std::vector<detail::SignatureInfo> signatures;  // patterns
  std::vector<std::uint32_t> relativeSignatures;  // patterns whose offset window is resolved per buffer
  // Per pattern: target type, plus kPatternRelative when its window is
  // resolved per buffer; one byte, so the scanner's check stays in cache.
  std::vector<std::uint8_t> patternKinds;
  bool hasLogicalRules = false;
  std::uint32_t countedCount = 0;  // countedSlot values handed out
  std::vector<detail::SegmentInfo> segments;
  std::vector<detail::Element> elements;
  std::vector<std::uint8_t> exactBytes;
  std::vector<detail::ByteSet> alternativeSets;
  std::vector<detail::SegmentCheck> checks;  // of the segments that are not all fixed bytes

  detail::AtomIndex strided;      // runs of kStridedRun fixed bytes
  detail::AtomIndex stridedWide;  // runs of kStridedRun + 4 fixed bytes, 8-byte windows
  detail::AtomIndex wideEvery;    // 8 fixed bytes, looked up at every position
  // Windows of 7 equal bytes and a different eighth, looked up only where a
  // run of 7 equal bytes in the buffer ends: signatures reaching into
  // padding (zeros, int3, nop) whose one distinctive byte follows the run.
  detail::AtomIndex runEnds;

  // Pairs of fixed bytes in a direct 64K-bit map (small enough for the
  // first-level cache); each entry pre-checks the 8 bytes from the pair on.
  // Signatures with a run of pairStride + 1 keyable bytes index its
  // pairStride consecutive pairs, one of which lies at a multiple of the
  // stride wherever the run is, and are looked up at every pairStride-th
  // position; the rest at every position.
  detail::PairIndex stridedPairs;
  std::uint32_t pairStride = detail::kMinPairStride;
  detail::PairIndex pairs1;
  // Bytes i and i + 2 of the buffer, for signatures without two adjacent
  // fixed bytes (`41??42??43`).
  detail::PairIndex split1;

  std::vector<std::uint32_t> anchoredSignatures;
  std::vector<std::uint32_t> exhaustiveSignatures;
};

namespace detail {
inline constexpr std::uint8_t kPatternRelative = 0x10;

// Chooses each signature's strategy and atom and builds the index tables.
// Signatures, segments, elements and sets must already be filled in.
void BuildIndex(Database& db);

// Gives the long keys of every index whose entries their pre-checks tell
// apart badly a KeyFilter, once the index is built or read.
void BuildKeyFilters(Database& db);

// Compiles the segments of signature `sig` (its elements and sets read)
// into checks; false when verifying it at one place would take more than
// kMaxChecks of them.
bool AddSegmentChecks(Database& db, const SignatureInfo& sig);
}  // namespace detail

}  // namespace zq
