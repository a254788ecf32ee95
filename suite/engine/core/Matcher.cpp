#include "Matcher.h"

#include <cstring>

namespace zq::detail {
namespace {

constexpr std::size_t kNowhere = SIZE_MAX;

std::uint64_t MemoKey(int direction, std::uint32_t s, std::size_t pos) {
  return (std::uint64_t{s} << 33) | (std::uint64_t(direction) << 32) | std::uint64_t{pos};
}

}  // namespace

void MatchMemo::Prepare(const Database& db) {
  signatureGeneration.assign(db.signatures.size(), 0);
  gaps.resize(db.unboundedGapCount);
}

void MatchMemo::ResetForScan() {
  if (++generation == 0) {  // wrapped: no stamp may look current by accident
    std::fill(signatureGeneration.begin(), signatureGeneration.end(), 0);
    generation = 1;
  }
}

void Matcher::Begin(std::uint32_t index) {
  sig_ = &db_.signatures[index];
  if (sig_->relative) {
    offsetMin_ = windows_[index].first;
    offsetMax_ = windows_[index].last;
  } else {
    offsetMin_ = sig_->offsetMin;
    offsetMax_ = sig_->offsetMax;
  }
  if (memo_.signatureGeneration[index] != memo_.generation) {
    memo_.signatureGeneration[index] = memo_.generation;
    for (std::uint32_t s = 0; s < sig_->segmentCount; ++s)
      if (Seg(s).unboundedSlot != SegmentInfo::kNone)
        memo_.gaps[Seg(s).unboundedSlot] = {kNowhere, kNowhere, kNowhere, 0};
  }
  if (sig_->needsMemo && !memo_.failures.empty()) {
    memo_.failures.clear();
    if (memo_.failures.bucket_count() > 4096) std::unordered_set<std::uint64_t>().swap(memo_.failures);
  }
}

bool Matcher::KnownFailure(std::uint64_t key) const { return sig_->needsMemo && memo_.failures.count(key) != 0; }

void Matcher::RecordFailure(std::uint64_t key) {
  if (sig_->needsMemo) memo_.failures.insert(key);
}

bool Matcher::SegmentAt(const SegmentInfo& segment, std::size_t pos) const {
  const std::uint8_t* p = data_ + pos;
  if (segment.exactBytes != SegmentInfo::kNone)
    return std::memcmp(p, &db_.exactBytes[segment.exactBytes], segment.length) == 0;
  const Element* e = &db_.elements[segment.firstElement];
  for (std::uint32_t i = 0; i < segment.length; ++i) {
    const Element& element = e[i];
    const bool ok = element.alternatives ? Contains(db_.alternativeSets[element.alternatives - 1], p[i])
                                         : (p[i] & element.mask) == element.value;
    if (!ok) return false;
  }
  return true;
}

// First position in [from, last] where `segment` could start, judged by its
// first byte when that is fixed; kNowhere when there is none.
std::size_t Matcher::NextCandidate(const SegmentInfo& segment, std::size_t from, std::size_t last) const {
  if (from > last) return kNowhere;
  if (segment.leadByte < 0) return from;
  const void* hit = std::memchr(data_ + from, segment.leadByte, last - from + 1);
  return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data_) : kNowhere;
}

// Segment s starts somewhere in [first, last] and the rest follows it.
bool Matcher::ForwardWindow(std::uint32_t s, std::size_t first, std::size_t last) {
  const SegmentInfo& segment = Seg(s);
  for (std::size_t q = NextCandidate(segment, first, last); q != kNowhere;
       q = q == last ? kNowhere : NextCandidate(segment, q + 1, last))
    if (SegmentAt(segment, q) && Forward(s + 1, q + segment.length)) return true;
  return false;
}

// Segments s, s+1, ... match, segment s's gap starting at `pos` (the end of
// segment s-1).
bool Matcher::Forward(std::uint32_t s, std::size_t pos) {
  if (s == sig_->segmentCount) return true;
  const SegmentInfo& segment = Seg(s);
  if (size_ < segment.length || pos > size_ - segment.length || size_ - segment.length - pos < segment.gapMin)
    return false;
  if (segment.gapMax == kUnbounded) return ForwardUnbounded(s, pos);
  const std::size_t first = pos + segment.gapMin;
  std::size_t last = size_ - segment.length;
  if (segment.gapMax - segment.gapMin < last - first) last = first + (segment.gapMax - segment.gapMin);
  if (first == last) return SegmentAt(segment, first) && Forward(s + 1, first + segment.length);
  const std::uint64_t key = MemoKey(0, s, pos);
  if (KnownFailure(key)) return false;
  if (ForwardWindow(s, first, last)) return true;
  RecordFailure(key);
  return false;
}

bool Matcher::ForwardUnbounded(std::uint32_t s, std::size_t pos) {
  MatchMemo::GapCache& cache = memo_.gaps[Seg(s).unboundedSlot];
  const std::size_t first = pos + Seg(s).gapMin;
  if (cache.forwardSuccess != kNowhere && first <= cache.forwardSuccess) return true;
  if (cache.forwardFailFrom != kNowhere && first >= cache.forwardFailFrom) return false;
  // Only the part not yet known to fail needs looking at.
  std::size_t last = size_ - Seg(s).length;
  if (cache.forwardFailFrom != kNowhere) last = std::min(last, cache.forwardFailFrom - 1);
  const SegmentInfo& segment = Seg(s);
  for (std::size_t q = NextCandidate(segment, first, last); q != kNowhere;
       q = q == last ? kNowhere : NextCandidate(segment, q + 1, last)) {
    if (SegmentAt(segment, q) && Forward(s + 1, q + segment.length)) {
      cache.forwardSuccess = q;
      return true;
    }
  }
  cache.forwardFailFrom = first;
  return false;
}

// Segment s ends at `end` and segments s-1, ..., 0 precede it properly.
bool Matcher::BackwardEnd(std::uint32_t s, std::size_t end) {
  const std::size_t start = end - Seg(s).length;
  if (s == 0) return StartAllowed(start) && SegmentAt(Seg(0), start);
  return SegmentAt(Seg(s), start) && Backward(s - 1, start);
}

// Segments s, s-1, ..., 0 match, segment s+1 starting at `nextStart`, and
// segment 0 starts within the signature's offset window.
bool Matcher::Backward(std::uint32_t s, std::size_t nextStart) {
  const SegmentInfo& segment = Seg(s);
  const SegmentInfo& next = Seg(s + 1);
  if (nextStart < std::size_t{next.gapMin} + segment.length) return false;
  // Segment s ends at e in [nextStart - gapMax, nextStart - gapMin], e >= length.
  const std::size_t lastEnd = nextStart - next.gapMin;
  if (next.gapMax == kUnbounded) return BackwardUnbounded(s, lastEnd);
  std::size_t firstEnd = segment.length;
  if (next.gapMax < nextStart && nextStart - next.gapMax > firstEnd) firstEnd = nextStart - next.gapMax;
  if (firstEnd == lastEnd) return BackwardEnd(s, lastEnd);
  const std::uint64_t key = MemoKey(1, s, nextStart);
  if (KnownFailure(key)) return false;
  for (std::size_t e = lastEnd + 1; e-- > firstEnd;)
    if (BackwardEnd(s, e)) return true;
  RecordFailure(key);
  return false;
}

bool Matcher::BackwardUnbounded(std::uint32_t s, std::size_t lastEnd) {
  MatchMemo::GapCache& cache = memo_.gaps[Seg(s + 1).unboundedSlot];
  // The success recorded is the earliest there is, since every end below it failed.
  if (cache.backwardSuccess != kNowhere) return cache.backwardSuccess <= lastEnd;
  // Ends below backwardScannedTo are known failures; scan the rest upwards.
  const SegmentInfo& segment = Seg(s);
  const std::size_t firstStart = std::max<std::size_t>(cache.backwardScannedTo, segment.length) - segment.length;
  if (lastEnd < segment.length) return false;
  const std::size_t lastStart = lastEnd - segment.length;
  for (std::size_t q = NextCandidate(segment, firstStart, lastStart); q != kNowhere;
       q = q == lastStart ? kNowhere : NextCandidate(segment, q + 1, lastStart)) {
    if (BackwardEnd(s, q + segment.length)) {
      cache.backwardSuccess = q + segment.length;
      return true;
    }
  }
  cache.backwardScannedTo = std::max(cache.backwardScannedTo, lastEnd + 1);
  return false;
}

bool Matcher::MatchAroundAtom(std::uint32_t index, std::size_t pos, std::uint32_t offset) {
  Begin(index);
  const SegmentInfo& segment = Seg(sig_->atomSegment);
  if (pos < offset) return false;
  const std::size_t start = pos - offset;
  if (segment.length > size_ || start > size_ - segment.length || !SegmentAt(segment, start)) return false;
  const bool before = sig_->atomSegment == 0 ? StartAllowed(start) : Backward(sig_->atomSegment - 1, start);
  return before && Forward(sig_->atomSegment + 1, start + segment.length);
}

bool Matcher::MatchAnyStart(std::uint32_t index) {
  Begin(index);
  const SegmentInfo& first = Seg(0);
  if (first.length > size_ || offsetMin_ > size_ - first.length) return false;
  const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(offsetMax_, size_ - first.length));
  return ForwardWindow(0, static_cast<std::size_t>(offsetMin_), last);
}

}  // namespace zq::detail
