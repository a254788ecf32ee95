// The compiled, immutable signature database: flat pattern tables plus the
// atom index that the scanner's prefilter walks. Built once by the loader,
// then only read, so one Database can serve any number of Scanners at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Pattern.h"
#include "zqengine.h"

namespace zq {

namespace detail {

struct SegmentInfo {
  std::uint32_t firstElement = 0;  // index into Database::elements
  std::uint32_t length = 0;        // element count
  std::uint32_t gapMin = 0;        // gap before this segment
  std::uint32_t gapMax = 0;        // kUnbounded: no upper bound
  std::uint32_t exactBytes = kNoExactBytes;  // index into Database::exactBytes when all elements are exact
  static constexpr std::uint32_t kNoExactBytes = 0xFFFFFFFFu;
};

enum class Strategy : std::uint8_t {
  kAtom4,      // found through a 4-byte atom in the main prefilter
  kAtom2,      // found through a 2- or 3-byte atom (keyed by its first two bytes)
  kAnchored,   // offset window small enough to try every start directly
  kExhaustive, // no fixed pair of bytes at all: every start is tried
};

struct SignatureInfo {
  std::uint32_t firstSegment = 0;
  std::uint32_t segmentCount = 0;
  std::uint32_t offsetMin = 0;   // allowed match starts: [offsetMin, offsetMax]
  std::uint32_t offsetMax = 0xFFFFFFFFu;
  std::uint32_t atomSegment = 0;  // segment holding the atom (index relative to firstSegment)
  std::uint32_t atomOffset = 0;   // position of the atom within that segment
  std::uint32_t atomLength = 0;
  std::uint32_t atomValue = 0;    // first atomLength bytes, little-endian
  std::uint8_t targetType = 0;
  Strategy strategy = Strategy::kExhaustive;
  bool needsMemo = false;  // two or more variable gaps: backtracking needs a failure memo
};

// Open-addressing table from 4-byte atom to the range of signatures using it.
struct AtomSlot {
  std::uint32_t atom = 0;
  std::uint32_t first = 0;  // into Database::atomSignatures
  std::uint32_t count = 0;  // 0: empty slot
};

}  // namespace detail

class Database {
public:
  std::uint32_t formatVersion = 0;
  std::uint32_t buildDate = 0;

  std::vector<std::string> names;
  std::vector<detail::SignatureInfo> signatures;
  std::vector<detail::SegmentInfo> segments;
  std::vector<detail::Element> elements;
  std::vector<std::uint8_t> exactBytes;
  std::vector<detail::ByteSet> alternativeSets;

  // 4-byte atoms: prefilter bitmap over hashed 4-byte windows, then the table.
  unsigned bitmapShift = 32;  // bit index = (window * kAtomHashMultiplier) >> bitmapShift
  std::vector<std::uint32_t> atomBitmap;  // 32-bit words: cheap on the 32-bit DLL too
  unsigned tableShift = 32;
  std::vector<detail::AtomSlot> atomTable;
  std::vector<std::uint32_t> atomSignatures;

  // 2/3-byte atoms: a direct 64K-entry index on the first two bytes.
  std::vector<std::uint32_t> shortBitmap;     // 65536 bits, empty when unused
  std::vector<std::uint32_t> shortFirst;      // 65537 range starts into shortSignatures
  std::vector<std::uint32_t> shortSignatures;

  std::vector<std::uint32_t> anchoredSignatures;
  std::vector<std::uint32_t> exhaustiveSignatures;
  bool anyNeedsMemo = false;
};

namespace detail {
inline constexpr std::uint32_t kAtomHashMultiplier = 0x9E3779B1u;

// Chooses each signature's strategy and atom and builds the index tables.
// Signatures, segments, elements and sets must already be filled in.
void BuildIndex(Database& db);
}  // namespace detail

}  // namespace zq
