// Constants of the zqdata.vlb format; the layout is described in FORMAT.md.
#pragma once

#include <array>
#include <cstdint>

namespace zq::detail {

inline constexpr std::array<std::uint8_t, 8> kLibraryMagic = {'Z', 'Q', 'V', 'L', 'B', '\r', '\n', 0x1A};
inline constexpr std::uint32_t kFormatVersion = 3;
// Version 2 libraries have no index section and are still read (their index
// is built on load); version 1 ones are refused.
inline constexpr std::uint32_t kOldestReadableVersion = 2;
inline constexpr std::uint32_t kFirstIndexedVersion = 3;
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kChecksumOffset = 28;

enum ElementTag : std::uint8_t {
  TagAny = 0x00,
  TagAlternatives = 0x01,
  TagLowNibble = 0x0F,
  TagHighNibble = 0xF0,
  TagExact = 0xFF,
};

// Flags byte of a pattern record.
enum PatternFlag : std::uint8_t {
  PatternCounted = 0x01,  // the expression needs how often it matched
  PatternAtStart = 0x02,  // the match starts at the start of the data
  PatternAtEnd = 0x04,    // the match ends at the end of the data (fixed-length pattern)
  PatternBack = 0x08,     // a 4-byte "back" follows MaxShift: the window moves that many bytes earlier
};
inline constexpr std::uint8_t kPatternFlags = 0x0F;

// True for a YYYYMMDD number that names a real calendar day (years 1970..9999).
bool IsValidDate(std::uint32_t yyyymmdd);
// Today's date (UTC) as YYYYMMDD.
std::uint32_t TodayUtc();

}  // namespace zq::detail
