// Constants of the zqdata.vlb format; the layout is described in FORMAT.md.
#pragma once

#include <array>
#include <cstdint>

namespace zq::detail {

inline constexpr std::array<std::uint8_t, 8> kLibraryMagic = {'Z', 'Q', 'V', 'L', 'B', '\r', '\n', 0x1A};
inline constexpr std::uint32_t kFormatVersion = 2;
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kChecksumOffset = 28;

enum ElementTag : std::uint8_t {
  kTagAny = 0x00,
  kTagAlternatives = 0x01,
  kTagLowNibble = 0x0F,
  kTagHighNibble = 0xF0,
  kTagExact = 0xFF,
};

// Flags byte of a pattern record.
enum PatternFlag : std::uint8_t {
  kPatternCounted = 0x01,  // the expression needs how often it matched
  kPatternAtStart = 0x02,  // the match starts at the start of the data
  kPatternAtEnd = 0x04,    // the match ends at the end of the data (fixed-length pattern)
  kPatternBack = 0x08,     // a 4-byte "back" follows MaxShift: the window moves that many bytes earlier
};
inline constexpr std::uint8_t kPatternFlags = 0x0F;

// True for a YYYYMMDD number that names a real calendar day (years 1970..9999).
bool IsValidDate(std::uint32_t yyyymmdd);
// Today's date (UTC) as YYYYMMDD.
std::uint32_t TodayUtc();

}  // namespace zq::detail
