#include "Matcher.h"

#include <cstring>

namespace zq::detail {

void Matcher::ResetMemo(const SignatureInfo& sig) {
  sig_ = &sig;
  for (std::uint32_t s = 0; s < sig.segmentCount; ++s) {
    memo_.forwardFailFrom[s] = SIZE_MAX;
    memo_.backwardFailUpTo[s] = 0;  // stores last failing nextStart + 1; 0 = none
  }
  if (sig.needsMemo && !memo_.failures.empty()) {
    memo_.failures.clear();
    if (memo_.failures.bucket_count() > 4096) std::unordered_set<std::uint64_t>().swap(memo_.failures);
  }
}

bool Matcher::SegmentAt(const SegmentInfo& segment, std::size_t pos) const {
  const std::uint8_t* p = data_ + pos;
  if (segment.exactBytes != SegmentInfo::kNoExactBytes)
    return std::memcmp(p, &db_.exactBytes[segment.exactBytes], segment.length) == 0;
  const Element* e = &db_.elements[segment.firstElement];
  for (std::uint32_t i = 0; i < segment.length; ++i) {
    const Element& element = e[i];
    const bool ok = element.alternatives
                        ? Contains(db_.alternativeSets[element.alternatives - 1], p[i])
                        : (p[i] & element.mask) == element.value;
    if (!ok) return false;
  }
  return true;
}

bool Matcher::KnownFailure(int direction, std::uint32_t s, std::size_t pos) const {
  if (!sig_->needsMemo) return false;
  const std::uint64_t key = (std::uint64_t{s} << 33) | (std::uint64_t(direction) << 32) | pos;
  return memo_.failures.count(key) != 0;
}

void Matcher::RecordFailure(int direction, std::uint32_t s, std::size_t pos) {
  if (sig_->needsMemo)
    memo_.failures.insert((std::uint64_t{s} << 33) | (std::uint64_t(direction) << 32) | pos);
}

// Segments s, s+1, ... match, with segment s's gap starting at `pos` (the
// end of segment s-1).
bool Matcher::Forward(std::uint32_t s, std::size_t pos) {
  if (s == sig_->segmentCount) return true;
  const SegmentInfo& segment = Seg(s);
  const bool unbounded = segment.gapMax == kUnbounded;
  if (unbounded && pos >= memo_.forwardFailFrom[s]) return false;
  if (size_ < segment.length || pos > size_ - segment.length ||
      size_ - segment.length - pos < segment.gapMin)
    return false;
  if (KnownFailure(0, s, pos)) return false;
  const std::size_t first = pos + segment.gapMin;
  std::size_t last = size_ - segment.length;
  if (!unbounded && segment.gapMax - segment.gapMin < last - first) last = first + (segment.gapMax - segment.gapMin);
  for (std::size_t q = first; q <= last; ++q) {
    // Past this point the rest of the pattern is already known to fail.
    if (s + 1 < sig_->segmentCount && Seg(s + 1).gapMax == kUnbounded &&
        q + segment.length >= memo_.forwardFailFrom[s + 1])
      break;
    if (SegmentAt(segment, q) && Forward(s + 1, q + segment.length)) return true;
  }
  if (unbounded) memo_.forwardFailFrom[s] = std::min(memo_.forwardFailFrom[s], pos);
  RecordFailure(0, s, pos);
  return false;
}

// Segments s, s-1, ..., 0 match, segment s+1 starting at `nextStart`, and
// segment 0 starts within the signature's offset window.
bool Matcher::Backward(std::uint32_t s, std::size_t nextStart) {
  const SegmentInfo& segment = Seg(s);
  const SegmentInfo& next = Seg(s + 1);
  const bool unbounded = next.gapMax == kUnbounded;
  if (unbounded && nextStart < memo_.backwardFailUpTo[s]) return false;
  if (nextStart < std::size_t{next.gapMin} + segment.length) return false;
  if (KnownFailure(1, s, nextStart)) return false;
  // Segment s ends at e in [nextStart - gapMax, nextStart - gapMin], e >= length.
  const std::size_t lastEnd = nextStart - next.gapMin;
  std::size_t firstEnd = segment.length;
  if (!unbounded && next.gapMax < nextStart && nextStart - next.gapMax > firstEnd) firstEnd = nextStart - next.gapMax;
  for (std::size_t e = lastEnd + 1; e-- > firstEnd;) {
    const std::size_t start = e - segment.length;
    if (s == 0 ? StartAllowed(start) && SegmentAt(segment, start)
               : SegmentAt(segment, start) && Backward(s - 1, start))
      return true;
  }
  if (unbounded) memo_.backwardFailUpTo[s] = std::max(memo_.backwardFailUpTo[s], nextStart + 1);
  RecordFailure(1, s, nextStart);
  return false;
}

bool Matcher::MatchAroundAtom(const SignatureInfo& sig, std::size_t atomPos) {
  ResetMemo(sig);
  const SegmentInfo& segment = Seg(sig.atomSegment);
  if (atomPos < sig.atomOffset) return false;
  const std::size_t start = atomPos - sig.atomOffset;
  if (segment.length > size_ || start > size_ - segment.length || !SegmentAt(segment, start))
    return false;
  const bool before = sig.atomSegment == 0 ? StartAllowed(start) : Backward(sig.atomSegment - 1, start);
  return before && Forward(sig.atomSegment + 1, start + segment.length);
}

bool Matcher::MatchAnyStart(const SignatureInfo& sig) {
  ResetMemo(sig);
  const SegmentInfo& first = Seg(0);
  if (first.length > size_ || sig.offsetMin > size_ - first.length) return false;
  const std::size_t last = std::min<std::size_t>(sig.offsetMax, size_ - first.length);
  // Jump between occurrences of the first fixed byte instead of trying
  // every start, when the first segment has one.
  std::uint32_t anchor = 0;
  const Element* e = &db_.elements[first.firstElement];
  while (anchor < first.length && !IsExact(e[anchor])) ++anchor;
  for (std::size_t start = sig.offsetMin; start <= last; ++start) {
    if (anchor < first.length) {
      const void* hit = std::memchr(data_ + start + anchor, e[anchor].value, last - start + 1);
      if (!hit) return false;
      start = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data_) - anchor;
    }
    if (SegmentAt(first, start) && Forward(1, start + first.length)) return true;
  }
  return false;
}

}  // namespace zq::detail
