// Parsed form of a signature, shared by the .ndb parser (which produces it)
// and the library writer (which stores it). The loader reads the stored form
// straight into the scan tables of Database.h instead.
#pragma once

#include <array>
#include <cstdint>
#include <span>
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
inline constexpr std::size_t kMaxSubsignatures = 64;
// Largest X in `=X`, `>X`, `<X`. A scan stops counting a pattern at one more
// than this, which no comparison can tell from more, so that counting costs
// a bounded number of verifications per pattern whatever the data.
inline constexpr std::uint32_t kMaxMatchCount = 255;
inline constexpr std::size_t kMaxExpansions = 64;  // patterns one signature's multi-byte alternatives may expand to
// Most checks verifying a pattern at one place may take: an 8-byte window
// holding fixed bits (fixed bytes, nibbles, sets like a letter in either
// case) is one check, a byte of any other set one more; runs of `??` cost
// nothing. So the cost of an atom hit is bounded whatever the signature.
inline constexpr std::size_t kMaxChecks = 1024;

// Contiguous run of byte positions; `gapMin..gapMax` bytes (kUnbounded: any
// number) separate it from the previous segment. The first segment's gap is 0.
struct Segment {
  std::uint32_t gapMin = 0;
  std::uint32_t gapMax = 0;
  std::vector<Element> elements;
};

// Where a match may start, relative to what. The PE-relative kinds are
// resolved on each buffer from the headers found in it (see Layout.h).
enum class OffsetKind : std::uint8_t {
  Anywhere = 0,      // `*`
  Absolute = 1,      // `n`
  EndOfFile = 2,     // `EOF-n`
  EntryPlus = 3,     // `EP+n`
  EntryMinus = 4,    // `EP-n`
  SectionStart = 5,  // `Sx+n`
  SectionWhole = 6,  // `SEx`: anywhere within section x
  LastSection = 7,   // `SL+n`
};
inline constexpr std::uint8_t kLastOffsetKind = 7;

struct OffsetSpec {
  OffsetKind kind = OffsetKind::Anywhere;
  std::uint32_t value = 0;    // n
  std::uint16_t section = 0;  // x of Sx+n and SEx
  std::uint32_t shift = 0;    // `,MaxShift`: the start may lie up to this many bytes later
  // Refinements of the window, from boundaries and byte ranges at the edges
  // of the body: the window moves `back` bytes earlier; the match must start
  // at the start of the data / end at its end (the pattern has a fixed
  // length, computed by the loader).
  std::uint32_t back = 0;
  bool atStart = false;
  bool atEnd = false;
  std::uint32_t length = 0;  // of the pattern, when atEnd
};

// Target types of the extended format. The engine recognises any data, PE,
// ELF, Mach-O and ASCII text; signatures for the other types are kept in
// the library but never match (reported as inactive).
inline constexpr std::uint8_t kTargetAny = 0;
inline constexpr std::uint8_t kTargetPe = 1;
inline constexpr std::uint8_t kTargetElf = 6;
inline constexpr std::uint8_t kTargetText = 7;
inline constexpr std::uint8_t kTargetMachO = 9;
inline constexpr std::uint8_t kLastTargetType = 14;
inline bool IsActiveTarget(std::uint8_t t) {
  return t == kTargetAny || t == kTargetPe || t == kTargetElf || t == kTargetText || t == kTargetMachO;
}
const char* TargetTypeName(std::uint8_t targetType);

// One body pattern. A plain extended signature has one; a signature whose
// multi-byte alternatives were expanded has one per combination; each
// subsignature of a logical signature has its own. `rule` says which
// reported entry (SignatureSet::rules) it belongs to.
struct SignatureDef {
  std::uint32_t rule = 0;
  std::uint8_t subsignature = 0;  // index within a logical signature
  bool counted = false;           // the expression needs how often it matched, not only whether
  OffsetSpec offset;
  std::vector<Segment> segments;
};

// Inclusive range of the target description block; absent when unbounded.
struct Range {
  bool present = false;
  std::uint32_t min = 0;
  std::uint32_t max = 0xFFFFFFFFu;
  bool Contains(std::uint64_t v) const { return !present || (v >= min && v <= max); }
};

// Logical expression in postfix form over subsignature match counts.
// Each node leaves (matches, distinct subsignatures, truth) on the stack.
enum class ExprOp : std::uint8_t {
  Sub = 0,  // operand: subsignature index
  And = 1,
  Or = 2,
  Equal = 3,  // operands: X, Y (Y = 0 when absent)
  Greater = 4,
  Less = 5,
};
struct ExprNode {
  ExprOp op = ExprOp::Sub;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// What is reported: an extended signature, or a logical one with its
// target description and expression.
struct RuleDef {
  std::string name;
  std::uint8_t targetType = 0;
  bool logical = false;
  std::uint8_t subsignatureCount = 0;
  Range fileSize, entryPoint, sectionCount;
  std::vector<ExprNode> expression;
};

// Functionality level of this engine, compared with the `:min_flevel:max_flevel`
// fields of extended signatures and the `Engine:X-Y` key of logical ones: the
// level of the format revision whose constructs the engine implements.
inline constexpr std::uint32_t kFunctionalityLevel = 216;

struct SignatureSet {
  std::vector<ByteSet> alternativeSets;  // deduplicated, referenced by Element::alternatives
  std::vector<RuleDef> rules;
  std::vector<SignatureDef> signatures;
};

// Checks verifying `elements` at one place costs (as kMaxChecks counts
// them). Without `sets` every byte set is counted as a check of its own,
// which is never less than the count with them.
std::size_t CheckCount(std::span<const Element> elements, const std::vector<ByteSet>* sets);

// Subsignatures (bit k for index k) whose match count, not only whether they
// matched, decides a comparison in the expression.
std::uint64_t CountedSubsignatures(const std::vector<ExprNode>& expression);

// Truth of a logical expression given each subsignature's match count.
bool EvaluateExpression(const std::vector<ExprNode>& expression, std::span<const std::uint32_t> counts);

// True when `name` is usable as a signature name: 1..255 printable ASCII
// characters, no blank and no ':' (the field separator of .ndb lines).
bool IsValidSignatureName(const std::string& name);

}  // namespace zq::detail
