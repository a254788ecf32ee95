/*
 * Decides by plain backtracking whether a Signature matches a buffer. ReferenceMatches applies the
 * PE-only check, takes the window of start positions from the signature's offset and tries each
 * one. MatchFrom walks the tokens from one start and, at every gap, recurses over each skip length
 * the gap allows. TokenAccepts tests one byte against one non-gap token.
 */
#include "reference_matcher.h"

#include <algorithm>

#include "pe_corpus.h"

namespace zqtest {
namespace {

bool TokenAccepts(const HexToken& token, std::uint8_t b) {
  using K = HexToken::Kind;
  switch (token.kind) {
    case K::Byte:
      return b == token.value;
    case K::AnyByte:
      return true;
    case K::HighNibble:
      return (b & 0xF0) == (token.value & 0xF0);
    case K::LowNibble:
      return (b & 0x0F) == (token.value & 0x0F);
    case K::Alternatives:
      return std::find(token.alternatives.begin(), token.alternatives.end(), b) != token.alternatives.end();
    case K::Gap:
      // Gaps consume no byte here; MatchFrom handles them before it ever calls this.
      return false;
  }
  return false;
}

bool MatchFrom(const Signature& signature, std::size_t t, std::span<const std::uint8_t> buffer, std::size_t pos) {
  for (; t < signature.tokens.size(); ++t) {
    const HexToken& token = signature.tokens[t];
    if (token.kind == HexToken::Kind::Gap) {
      // Star and UpTo start at zero skipped bytes, and AtLeast and Star have no upper bound, so
      // the buffer size caps them. Example: Range 2-4 at pos 10 tries 12, 13 and 14, and stops
      // early once pos + skip passes the buffer's end.
      const bool unbounded = token.gapForm == HexToken::GapForm::AtLeast || token.gapForm == HexToken::GapForm::Star;
      const std::size_t low =
          token.gapForm == HexToken::GapForm::Star || token.gapForm == HexToken::GapForm::UpTo ? 0 : token.gapMin;
      const std::size_t high = unbounded ? buffer.size() : token.gapMax;
      for (std::size_t skip = low; skip <= high && pos + skip <= buffer.size(); ++skip)
        if (MatchFrom(signature, t + 1, buffer, pos + skip)) return true;
      return false;
    }
    if (pos >= buffer.size() || !TokenAccepts(token, buffer[pos])) return false;
    ++pos;
  }
  return true;
}

}  // namespace

bool ReferenceMatches(const Signature& signature, std::span<const std::uint8_t> buffer) {
  if (signature.targetType == 1 && !HasPeHeaders(buffer)) return false;
  std::size_t first = 0, last = buffer.size();
  if (signature.offset.kind != SignatureOffset::Kind::Anywhere) {
    first = signature.offset.start;
    last = signature.offset.kind == SignatureOffset::Kind::Exact ? first : first + std::size_t{signature.offset.span};
  }
  // Both ends are inclusive: Exact tries only start, Range tries start through start + span, and
  // both are clipped to the buffer size.
  for (std::size_t start = first; start <= std::min(last, buffer.size()); ++start)
    if (MatchFrom(signature, 0, buffer, start)) return true;
  return false;
}

}  // namespace zqtest
