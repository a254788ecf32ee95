/*
 * Builds random signatures for the differential test. DrawSignatureFromImage picks a window of a
 * real image around a four-byte anchor, with at most one long gap. EmitSegment turns each side of
 * the anchor into tokens, blurring bytes through BlurredByte and skipping runs with gaps from
 * GapFor, and DrawOffset chooses where the signature may start. HasDistinctivePieces filters what
 * is drawn, and RandomByteSignature works from random bytes instead. All choices come from one Rng
 * in a fixed order, so reordering the draws changes what a seed produces.
 */
#include "signature_gen.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace zqtest {
namespace {

constexpr std::uint32_t kAnchorLength = 4;

// The draw lies in [0, 1), so a rate of 0 never fires and a rate of 1 always does.
bool Chance(Rng& rng, double rate) { return std::uniform_real_distribution<>(0.0, 1.0)(rng) < rate; }

std::uint32_t Uniform(Rng& rng, std::uint32_t low, std::uint32_t high) {
  return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
}

// XOR with a nonzero value, so the result always differs from `value`.
std::uint8_t OtherByte(Rng& rng, std::uint8_t value) { return static_cast<std::uint8_t>(value ^ Uniform(rng, 1, 255)); }

// A gap token for `distance` skipped bytes: usually one whose range holds the
// distance, sometimes (gapMissRate) one that excludes it.
HexToken GapFor(Rng& rng, std::uint32_t distance, const DrawProfile& profile) {
  using F = HexToken::GapForm;
  // Miss: a range that leaves out `distance`, either just below it or starting just above it.
  // Example: distance 5 gives {0-4}, or one of {6-7} through {6-10}.
  if (Chance(rng, profile.gapMissRate)) {
    // With distance 1 the short form would be {0-0}, so only the form above the distance is used.
    if (distance > 1 && Chance(rng, 0.5))
      return HexToken::MakeGap(F::Range, 0, distance - 1);  // "{0-n}" allowed, just short
    const std::uint32_t low = distance + 1;
    return HexToken::MakeGap(F::Range, low, low + Uniform(rng, 1, 4));
  }
  // Hit forms: Exact is drawn two times in six. Range lowers the minimum by up to 6 without going
  // below zero and raises the maximum by 1 to 6, so distance 3 gives a low of 0..3 and a high of
  // 4..9. AtLeast carries 0 as its ignored maximum.
  switch (Uniform(rng, 0, 5)) {
    case 0:
    case 1:
      return HexToken::MakeGap(F::Exact, distance, distance);
    case 2: {
      const std::uint32_t low = distance - Uniform(rng, 0, std::min<std::uint32_t>(distance, 6));
      const std::uint32_t high = distance + Uniform(rng, 1, 6);
      return HexToken::MakeGap(F::Range, low, high);
    }
    case 3:
      return HexToken::MakeGap(F::UpTo, 0, distance + Uniform(rng, 0, 6));
    case 4:
      return HexToken::MakeGap(F::AtLeast, distance - Uniform(rng, 0, std::min(distance, 6u)), 0);
    default:
      return HexToken::MakeGap(F::Star, 0, 0);
  }
}

HexToken BlurredByte(Rng& rng, std::uint8_t value, const DrawProfile& profile) {
  using K = HexToken::Kind;
  // Tried in order, so a later rate applies only when every earlier draw failed.
  if (Chance(rng, profile.anyByteRate)) return HexToken::MakeAny();
  if (Chance(rng, profile.nibbleRate))
    return HexToken::MakeNibble(Chance(rng, 0.5) ? K::HighNibble : K::LowNibble, value);
  if (Chance(rng, profile.alternativesRate)) {
    std::vector<std::uint8_t> values;
    if (Chance(rng, 0.85)) values.push_back(value);
    // The bound is redrawn on every check, so the loop ends with 2 to 4 distinct values;
    // duplicates are skipped, and OtherByte never repeats the real byte.
    while (values.size() < Uniform(rng, 2, 4)) {
      const std::uint8_t other = OtherByte(rng, value);
      if (std::find(values.begin(), values.end(), other) == values.end()) values.push_back(other);
    }
    std::shuffle(values.begin(), values.end(), rng);
    return HexToken::MakeAlternatives(std::move(values));
  }
  return HexToken::MakeByte(value);
}

// Bytes [begin, end) of the image around the anchor, with at most one long
// gap of `bigGap` bytes starting at `bigGapAt`.
struct SegmentPlan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool fixedFirst = false;  // the signature's first byte: never blurred
  bool fixedLast = false;   // the signature's last byte: never blurred
  std::size_t bigGapAt = 0;
  std::uint32_t bigGap = 0;
};

// Tokens for one segment. Small gaps never swallow a fixed end or the long
// gap, and two gaps are never adjacent.
void EmitSegment(Rng& rng, std::span<const std::uint8_t> image, const SegmentPlan& plan, const DrawProfile& profile,
                 std::vector<HexToken>& tokens) {
  const auto [begin, end, fixedFirst, fixedLast, bigGapAt, bigGap] = plan;
  std::size_t i = begin;
  bool afterGap = false;
  while (i < end) {
    const bool mustBeFixed = (fixedFirst && i == begin) || (fixedLast && i + 1 == end);
    // The long gap starts exactly at bigGapAt and skips bigGap bytes; the caller places it so that
    // it ends within the segment.
    if (i == bigGapAt && bigGap != 0 && !mustBeFixed) {
      tokens.push_back(GapFor(rng, bigGap, profile));
      i += bigGap;
      afterGap = true;
      continue;
    }
    if (mustBeFixed) {
      tokens.push_back(HexToken::MakeByte(image[i++]));
      afterGap = false;
      continue;
    }
    const std::size_t limit = (fixedLast ? end - 1 : end);
    // Before the long gap, small gaps stop one byte short of bigGapAt, which leaves a real byte
    // between the two gaps. Example: i 10 and stop 14 allow a skip of 1 to 4, and no skip is ever
    // above 12.
    const std::size_t stop = (bigGap != 0 && bigGapAt > i) ? std::min(limit, bigGapAt - 1) : limit;
    if (!afterGap && stop > i && Chance(rng, profile.gapRate)) {
      const std::uint32_t distance = Uniform(rng, 1, static_cast<std::uint32_t>(std::min<std::size_t>(stop - i, 12)));
      tokens.push_back(GapFor(rng, distance, profile));
      i += distance;
      afterGap = true;
      continue;
    }
    tokens.push_back(BlurredByte(rng, image[i++], profile));
    afterGap = false;
  }
}

SignatureOffset DrawOffset(Rng& rng, std::uint32_t start, const DrawProfile& profile) {
  SignatureOffset offset;
  if (Chance(rng, profile.exactOffsetRate)) {
    offset.kind = SignatureOffset::Kind::Exact;
    // Now and then one byte off, to catch off-by-one anchoring.
    offset.start = Chance(rng, 0.2) ? start + 1 : start;
  } else if (Chance(rng, profile.rangeOffsetRate)) {
    offset.kind = SignatureOffset::Kind::Range;
    offset.span = Uniform(rng, 0, 64);
    // Mostly a window that holds `start`, including both of its edges.
    const std::uint32_t before = std::min(start, Uniform(rng, 0, offset.span + 2));
    offset.start = start - before;
  }
  return offset;
}

}  // namespace

bool DrawSignatureFromImage(Rng& rng, std::span<const std::uint8_t> image, const DrawProfile& profile, std::string name,
                            Signature& signature) {
  std::uint32_t leftSmall = Uniform(rng, 0, profile.maxSideLength);
  std::uint32_t rightSmall = Uniform(rng, 0, profile.maxSideLength);
  const std::uint32_t bigGap = Chance(rng, profile.bigGapRate) ? Uniform(rng, 100, 700) : 0;
  const bool bigGapLeft = Chance(rng, 0.5);
  // A big gap needs a real byte on its outer side: a signature never starts
  // or ends with a gap.
  if (bigGap != 0) {
    std::uint32_t& side = bigGapLeft ? leftSmall : rightSmall;
    side = std::max(1u, side);
  }
  const std::uint32_t left = leftSmall + (bigGapLeft ? bigGap : 0);
  const std::uint32_t right = rightSmall + (bigGapLeft ? 0 : bigGap);
  const std::size_t total = std::size_t{left} + kAnchorLength + right;
  // Example: no side bytes and no gap give a total of 4, so the image needs at least 5 bytes.
  if (image.size() < total + 1) return false;

  const std::size_t start = Uniform(rng, 0, static_cast<std::uint32_t>(image.size() - total));
  const std::size_t anchor = start + left;
  const std::size_t end = anchor + kAnchorLength + right;
  // On the left the gap begins 1 to leftSmall bytes after start and ends at or before the anchor,
  // so the fixed first byte stays in front of it. On the right it begins 0 to rightSmall-1 bytes
  // past the anchor and ends at least one byte before end. Both draws happen even when there is no
  // long gap.
  const std::size_t bigGapAt = bigGapLeft ? start + Uniform(rng, 1, std::max(1u, leftSmall))
                                          : anchor + kAnchorLength + Uniform(rng, 0, rightSmall - (rightSmall ? 1 : 0));

  signature = {};
  signature.name = std::move(name);
  signature.targetType = Chance(rng, profile.peOnlyRate) ? 1 : 0;
  signature.offset = DrawOffset(rng, static_cast<std::uint32_t>(start), profile);
  // The left segment is empty when leftSmall is 0 and there is no left gap; the signature then
  // starts with the anchor.
  EmitSegment(rng, image, {start, anchor, true, false, bigGapLeft ? bigGapAt : 0, bigGapLeft ? bigGap : 0u}, profile,
              signature.tokens);
  for (std::size_t i = anchor; i < anchor + kAnchorLength; ++i)
    signature.tokens.push_back(HexToken::MakeByte(image[i]));
  EmitSegment(rng, image,
              {anchor + kAnchorLength, end, false, true, bigGapLeft ? 0 : bigGapAt, bigGapLeft ? 0u : bigGap}, profile,
              signature.tokens);
  if (Chance(rng, profile.nearMissRate)) {
    // The last token is always a plain byte here, either the right segment's fixed last byte or
    // the anchor's last byte, so OtherByte makes it differ from the image.
    HexToken& last = signature.tokens.back();
    last.value = OtherByte(rng, last.value);
  }
  return true;
}

// A piece ends at each long or unbounded gap and at the end of the tokens, and each piece must set
// pieceOk before it closes. Short gaps and wildcard tokens only break the current run of fixed
// bytes. Example: 00 00 00 00 [-] 4d 5a 90 00 fails at the gap, because its first piece holds only
// equal bytes.
bool HasDistinctivePieces(const Signature& signature) {
  constexpr std::uint32_t kLongGap = 100;
  bool pieceOk = false;
  std::vector<std::uint8_t> run;
  for (const HexToken& token : signature.tokens) {
    if (token.kind == HexToken::Kind::Gap) {
      const bool unbounded = token.gapForm == HexToken::GapForm::AtLeast || token.gapForm == HexToken::GapForm::Star;
      if (unbounded || token.gapMax > kLongGap) {
        if (!pieceOk) return false;
        pieceOk = false;
      }
      run.clear();
      continue;
    }
    if (token.kind != HexToken::Kind::Byte) {
      run.clear();
      continue;
    }
    run.push_back(token.value);
    // not_equal_to finds a differing neighbour pair, so the last four run bytes are not all the
    // same.
    if (run.size() >= kAnchorLength &&
        std::adjacent_find(run.end() - kAnchorLength, run.end(), std::not_equal_to<>()) != run.end())
      pieceOk = true;
  }
  return pieceOk;
}

Signature RandomByteSignature(Rng& rng, std::uint32_t length, bool wildcards, std::string name) {
  Signature signature;
  signature.name = std::move(name);
  for (std::uint32_t i = 0; i < length; ++i)
    signature.tokens.push_back(HexToken::MakeByte(static_cast<std::uint8_t>(Uniform(rng, 0, 255))));
  if (!wildcards || length < kAnchorLength + 2) return signature;
  // Keep a fixed anchor at the front; blur up to three later positions.
  for (int n = static_cast<int>(Uniform(rng, 1, 3)); n > 0; --n) {
    // Positions run from 4 to length-2, so the first four bytes and the last byte stay fixed. The
    // same position may be drawn twice, and the later draw then replaces the earlier token.
    const std::uint32_t at = Uniform(rng, kAnchorLength, length - 2);
    HexToken& token = signature.tokens[at];
    switch (Uniform(rng, 0, 3)) {
      case 0:
        token = HexToken::MakeAny();
        break;
      case 1:
        token = HexToken::MakeNibble(HexToken::Kind::HighNibble, token.value);
        break;
      case 2:
        token = HexToken::MakeNibble(HexToken::Kind::LowNibble, token.value);
        break;
      default:
        token = HexToken::MakeGap(HexToken::GapForm::Range, 0, Uniform(rng, 1, 8));
        break;
    }
  }
  return signature;
}

}  // namespace zqtest
