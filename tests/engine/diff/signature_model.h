// A structured .ndb signature that prints both as an .ndb line for our engine
// and as an equivalent YARA rule, so the two engines can be compared.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zqtest {

struct HexToken {
  enum class Kind {
    Byte,          // "4d"
    AnyByte,       // "??"
    HighNibble,    // "4?": value's high nibble is fixed
    LowNibble,     // "?d": value's low nibble is fixed
    Alternatives,  // "(4d|5a)"
    Gap,           // "{n}", "{n-m}", "{-m}", "{n-}", "*"
  };
  enum class GapForm { Exact, Range, UpTo, AtLeast, Star };

  Kind kind = Kind::Byte;
  std::uint8_t value = 0;
  std::vector<std::uint8_t> alternatives;
  GapForm gapForm = GapForm::Exact;
  std::uint32_t gapMin = 0;
  std::uint32_t gapMax = 0;  // ignored for AtLeast and Star

  static HexToken MakeByte(std::uint8_t value);
  static HexToken MakeAny();
  static HexToken MakeNibble(Kind which, std::uint8_t value);
  static HexToken MakeAlternatives(std::vector<std::uint8_t> values);
  static HexToken MakeGap(GapForm form, std::uint32_t min, std::uint32_t max);
};

// Where a signature may start: anywhere, exactly at `start`, or anywhere in
// [start, start + span].
struct SignatureOffset {
  enum class Kind { Anywhere, Exact, Range };
  Kind kind = Kind::Anywhere;
  std::uint32_t start = 0;
  std::uint32_t span = 0;
};

struct Signature {
  std::string name;
  int targetType = 0;  // 0 any buffer, 1 PE images only
  SignatureOffset offset;
  std::vector<HexToken> tokens;
};

// "Name:TargetType:Offset:HexSignature", lower-case hex.
std::string ToNdbLine(const Signature& signature);

// One YARA rule with the same meaning. TargetType 1 becomes a condition on the
// MZ and PE headers, offsets become `at` / `in`.
std::string ToYaraRule(const Signature& signature);

}  // namespace zqtest
