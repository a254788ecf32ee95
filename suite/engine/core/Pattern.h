// Parsed form of a signature, shared by the .ndb parser (which produces it)
// and the library writer (which stores it). The loader reads the stored form
// straight into the scan tables of Database.h instead.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zq::detail {

// One byte position of a pattern. A byte b matches when
//   alternatives == 0 and (b & mask) == value, or
//   alternatives == k and b is in alternative set k - 1.
// mask is 0xFF (exact), 0xF0 / 0x0F (nibble wildcard) or 0x00 (`??`).
struct Element {
  std::uint8_t value = 0;
  std::uint8_t mask = 0;
  std::uint16_t alternatives = 0;
};

inline bool IsExact(const Element& e) { return e.alternatives == 0 && e.mask == 0xFF; }

// 256-bit set of bytes for `(aa|bb|cc)`.
using ByteSet = std::array<std::uint64_t, 4>;
inline bool Contains(const ByteSet& set, std::uint8_t b) { return (set[b >> 6] >> (b & 63)) & 1; }
inline void Insert(ByteSet& set, std::uint8_t b) { set[b >> 6] |= std::uint64_t{1} << (b & 63); }

inline constexpr std::uint32_t kUnbounded = 0xFFFFFFFFu;
// Limits shared by parser and loader, so that whatever compiles also loads.
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxSegments = 128;
inline constexpr std::size_t kMaxElements = 65535;     // per signature
inline constexpr std::uint32_t kMaxGap = 0x3FFFFFFFu;  // largest bounded gap
inline constexpr std::size_t kMaxAlternativeSets = 65535;

// Contiguous run of byte positions; `gapMin..gapMax` bytes (kUnbounded: any
// number) separate it from the previous segment. The first segment's gap is 0.
struct Segment {
  std::uint32_t gapMin = 0;
  std::uint32_t gapMax = 0;
  std::vector<Element> elements;
};

struct SignatureDef {
  std::string name;
  std::uint8_t targetType = 0;  // 0 any buffer, 1 PE image
  bool anchored = false;        // offset given: match start in [offsetMin, offsetMin + offsetSpan]
  std::uint32_t offsetMin = 0;
  std::uint32_t offsetSpan = 0;
  std::vector<Segment> segments;
};

struct SignatureSet {
  std::vector<ByteSet> alternativeSets;  // deduplicated, referenced by Element::alternatives
  std::vector<SignatureDef> signatures;
};

// True when `name` is usable as a signature name: 1..255 printable ASCII
// characters, no blank and no ':' (the field separator of .ndb lines).
bool IsValidSignatureName(const std::string& name);

}  // namespace zq::detail
