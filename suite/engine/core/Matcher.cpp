#include "Matcher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace zq::detail {
namespace {

constexpr std::size_t kNowhere = SIZE_MAX;
constexpr std::uint32_t kNoAtom = 0xFFFFFFFFu;
// After this many atom hits in one scan, a multi-segment signature is
// verified in one eager pass over the rest of the buffer rather than hit by
// hit: each hit costs a call and a little state, the pass one look per byte.
constexpr std::uint32_t kEagerAfterHits = 32;
constexpr std::uint64_t kDenseHitSpacing = 64;

// a + b, or SIZE_MAX when that does not fit (a far gap on a 32-bit build).
std::size_t AddClamped(std::size_t a, std::uint64_t b) {
  return b >= SIZE_MAX - a ? SIZE_MAX : a + static_cast<std::size_t>(b);
}

template <typename Word>
bool SameWord(const std::uint8_t* a, const std::uint8_t* b) {
  Word x;
  Word y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x == y;
}

// memcmp(a, b, n) == 0, inline for the short segments most signatures have:
// a dense run of hits (an atom repeated every few bytes) is compared at each
// hit, and a library call there costs more than the comparison.
bool SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  constexpr std::size_t kInlineUpTo = 32;
  if (n > kInlineUpTo) return std::memcmp(a, b, n) == 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (!SameWord<std::uint64_t>(a + i, b + i)) return false;
    return SameWord<std::uint64_t>(a + n - 8, b + n - 8);  // the last 8 bytes, overlapping
  }
  if (n >= 4) return SameWord<std::uint32_t>(a, b) && SameWord<std::uint32_t>(a + n - 4, b + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool IsAny(const Element& e) { return e.alternatives == 0 && e.mask == 0; }

// A set that holds every value of some bits of a byte and nothing else (a
// letter in either case, `(4?|5?)`) is one value under a mask, and joins
// the 8-byte checks.
bool SetAsMask(const ByteSet& set, std::uint8_t& value, std::uint8_t& mask) {
  unsigned count = 0, all = 0xFF, any = 0;
  for (unsigned b = 0; b < 256; ++b) {
    if (!Contains(set, static_cast<std::uint8_t>(b))) continue;
    ++count;
    all &= b;
    any |= b;
  }
  const unsigned open = all ^ any;
  if (count != 1u << std::popcount(open)) return false;
  mask = static_cast<std::uint8_t>(~open);
  value = static_cast<std::uint8_t>(all & mask);
  return true;
}

// The element as a value under a mask, when it is one (mask 0: `??`).
bool AsMask(const Element& e, const std::vector<ByteSet>* sets, std::uint8_t& value, std::uint8_t& mask) {
  if (e.alternatives == 0) {
    value = e.value;
    mask = e.mask;
    return true;
  }
  return sets != nullptr && SetAsMask((*sets)[e.alternatives - 1], value, mask);
}

// The checks of a segment of 8 elements or more: the fewest 8-byte windows
// that cover its masked elements (the last one moved back so as to end at
// the segment's end, never past it), each given to `onWord` with its start,
// value and mask, then each other set given to `onSet`. Elements that match
// anything are in no check.
template <class OnWord, class OnSet>
void PlanChecks(std::span<const Element> elements, const std::vector<ByteSet>* sets, OnWord&& onWord, OnSet&& onSet) {
  const std::size_t length = elements.size();
  std::uint8_t value = 0, mask = 0;
  for (std::size_t i = 0; i < length;) {
    if (!AsMask(elements[i], sets, value, mask) || mask == 0) {
      ++i;
      continue;
    }
    const std::size_t start = std::min(i, length - 8);
    std::uint64_t wordValue = 0, wordMask = 0;
    for (std::size_t k = 0; k < 8; ++k)
      if (AsMask(elements[start + k], sets, value, mask)) {
        wordValue |= std::uint64_t{static_cast<std::uint8_t>(value & mask)} << (8 * k);
        wordMask |= std::uint64_t{mask} << (8 * k);
      }
    onWord(static_cast<std::uint32_t>(start), wordValue, wordMask);
    i = start + 8;
  }
  for (std::size_t i = 0; i < length; ++i)
    if (!IsAny(elements[i]) && !AsMask(elements[i], sets, value, mask)) onSet(static_cast<std::uint32_t>(i));
}

// A segment of at most one word's worth of elements, searched over a long
// range by Shift-And: one table lookup, shift and mask per byte whatever the
// data, where trying each start costs its checks. A segment whose first
// element is a set matches at nearly every start of crafted data (`::i`
// letters over text of one letter), and every one of its checks but the
// last can pass at each of them.
template <typename Word>
std::size_t ShiftAndFirst(std::span<const Element> elements, const std::vector<ByteSet>& sets, const std::uint8_t* data,
                          std::size_t from, std::size_t last) {
  Word accepts[256] = {};
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    const Word bit = Word{1} << i;
    for (unsigned b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      if (e.alternatives ? Contains(sets[e.alternatives - 1], byte) : (byte & e.mask) == e.value) accepts[b] |= bit;
    }
  }
  const Word done = Word{1} << (elements.size() - 1);
  const std::size_t tail = elements.size() - 1;
  Word state = 0;
  for (std::size_t at = from, end = last + tail; at <= end; ++at) {
    state = ((state << 1) | 1) & accepts[data[at]];
    if (state & done) return at - tail;
  }
  return SIZE_MAX;
}

// A longer segment, searched the same way with its state split over several
// words, the top bit of each carried into the next on the shift. Words are
// as wide as the build's registers, so the 32-bit build shifts no 64-bit
// values here either.
using StateWord = std::conditional_t<sizeof(std::size_t) >= 8, std::uint64_t, std::uint32_t>;
constexpr std::size_t kStateBits = 8 * sizeof(StateWord);
// As many elements as a signature may have byte-set checks: a step costs at
// most 16 words (32 on the 32-bit build), far less than the checks a start
// of so long a segment can pass, and the table takes at most 32 KiB.
constexpr std::size_t kShiftAndMaxElements = kMaxChecks;
constexpr std::size_t kMaxStateWords = kShiftAndMaxElements / kStateBits;

// `Words` is the state's length when known at compile time (0: taken from
// the segment), so that the usual two to four words stay in registers.
template <std::size_t Words>
std::size_t ShiftAndFirstLong(std::span<const Element> elements, const std::vector<ByteSet>& sets,
                              const std::uint8_t* data, std::size_t from, std::size_t last) {
  const std::size_t words = Words != 0 ? Words : (elements.size() + kStateBits - 1) / kStateBits;
  std::vector<StateWord> accepts(256 * words);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    const StateWord bit = StateWord{1} << (i % kStateBits);
    for (unsigned b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      if (e.alternatives ? Contains(sets[e.alternatives - 1], byte) : (byte & e.mask) == e.value)
        accepts[b * words + i / kStateBits] |= bit;
    }
  }
  const std::size_t tail = elements.size() - 1;
  const StateWord done = StateWord{1} << (tail % kStateBits);
  StateWord state[kMaxStateWords] = {};
  for (std::size_t at = from, end = last + tail; at <= end; ++at) {
    const StateWord* accept = &accepts[data[at] * words];
    StateWord carry = 1;
    for (std::size_t w = 0; w < words; ++w) {
      const StateWord next = (state[w] << 1) | carry;
      carry = state[w] >> (kStateBits - 1);
      state[w] = next & accept[w];
    }
    if (state[words - 1] & done) return at - tail;
  }
  return SIZE_MAX;
}

std::size_t ShiftAndFirstOfLong(std::span<const Element> elements, const std::vector<ByteSet>& sets,
                                const std::uint8_t* data, std::size_t from, std::size_t last) {
  switch ((elements.size() + kStateBits - 1) / kStateBits) {
    case 2:
      return ShiftAndFirstLong<2>(elements, sets, data, from, last);
    case 3:
      return ShiftAndFirstLong<3>(elements, sets, data, from, last);
    case 4:
      return ShiftAndFirstLong<4>(elements, sets, data, from, last);
    default:
      return ShiftAndFirstLong<0>(elements, sets, data, from, last);
  }
}

// Ranges at least this long repay building the Shift-And table (256 lookups
// per element); shorter ones, the hit-by-hit case, try each start. A longer
// segment's table costs more, and asks for a range of kShiftAndPerElement
// bytes per element: at most four lookups building it per byte searched.
constexpr std::size_t kShiftAndFrom = 8192;
constexpr std::size_t kShiftAndPerElement = 64;

}  // namespace

std::size_t CheckCount(std::span<const Element> elements, const std::vector<ByteSet>* sets) {
  // Shorter segments are verified element by element.
  if (elements.size() < 8)
    return static_cast<std::size_t>(
        std::count_if(elements.begin(), elements.end(), [](const Element& e) { return !IsAny(e); }));
  std::size_t count = 0;
  PlanChecks(
      elements, sets, [&](std::uint32_t, std::uint64_t, std::uint64_t) { ++count; }, [&](std::uint32_t) { ++count; });
  return count;
}

bool AddSegmentChecks(Database& db, const SignatureInfo& sig) {
  std::size_t total = 0;
  for (std::uint32_t s = 0; s < sig.segmentCount; ++s) {
    SegmentInfo& segment = db.segments[sig.firstSegment + s];
    const std::span<const Element> elements(db.elements.data() + segment.firstElement, segment.length);
    if (segment.exactBytes != SegmentInfo::kNone || segment.length < 8) {
      total += CheckCount(elements, &db.alternativeSets);
      continue;
    }
    segment.firstCheck = static_cast<std::uint32_t>(db.checks.size());
    PlanChecks(
        elements, &db.alternativeSets,
        [&](std::uint32_t offset, std::uint64_t value, std::uint64_t mask) {
          db.checks.push_back({value, mask, offset, 0});
        },
        [&](std::uint32_t offset) {
          db.checks.push_back({0, 0, offset, db.elements[segment.firstElement + offset].alternatives});
        });
    segment.checkCount = static_cast<std::uint32_t>(db.checks.size() - segment.firstCheck);
    total += segment.checkCount;
  }
  return total <= kMaxChecks;
}

void MatchMemo::Prepare(const Database& db) {
  signatureGeneration.assign(db.signatures.size(), 0);
  atomHits.assign(db.signatures.size(), 0);
  machines.resize(db.segments.size());
}

void MatchMemo::ResetForScan() {
  if (++generation == 0) {  // wrapped: no stamp may look current by accident
    std::fill(signatureGeneration.begin(), signatureGeneration.end(), 0);
    generation = 1;
  }
}

// Fresh machines for a signature the first time a scan touches it: segment
// 0's valid starts are its offset window, the others have none yet.
void Matcher::Begin(std::uint32_t index) {
  sig_ = &db_.signatures[index];
  if (memo_.signatureGeneration[index] == memo_.generation) return;
  memo_.signatureGeneration[index] = memo_.generation;
  memo_.atomHits[index] = 0;
  for (std::uint32_t s = 0; s < sig_->segmentCount; ++s) State(s) = {0, kNowhere, 1, 0};
  const OffsetWindow window = WindowOf(index);
  State(0).inLo = static_cast<std::size_t>(std::min<std::uint64_t>(window.first, size_));
  State(0).inHi = static_cast<std::size_t>(std::min<std::uint64_t>(window.last, size_));
}

// A relative offset's window was resolved on this buffer by the scanner.
OffsetWindow Matcher::WindowOf(std::uint32_t index) const {
  const SignatureInfo& sig = db_.signatures[index];
  return sig.relative ? windows_[index] : OffsetWindow{sig.offsetMin, sig.offsetMax};
}

// Exact segments, the common case, are compared here; the rest by their
// checks, or, when shorter than one check, element by element, out of line.
[[gnu::always_inline]] inline bool Matcher::SegmentAt(const SegmentInfo& segment, std::size_t pos) const {
  if (segment.exactBytes != SegmentInfo::kNone)
    return SameBytes(data_ + pos, &db_.exactBytes[segment.exactBytes], segment.length);
  return segment.length >= 8 ? ChecksAt(segment, pos) : ElementsAt(segment, pos);
}

bool Matcher::ChecksAt(const SegmentInfo& segment, std::size_t pos) const {
  const std::uint8_t* p = data_ + pos;
  const SegmentCheck* check = db_.checks.data() + segment.firstCheck;
  for (const SegmentCheck* const end = check + segment.checkCount; check != end; ++check) {
    if (check->set != 0) {
      if (!Contains(db_.alternativeSets[check->set - 1], p[check->offset])) return false;
      continue;
    }
    std::uint64_t word;
    std::memcpy(&word, p + check->offset, 8);
    if ((word & check->mask) != check->value) return false;
  }
  return true;
}

bool Matcher::ElementsAt(const SegmentInfo& segment, std::size_t pos) const {
  const std::uint8_t* p = data_ + pos;
  const Element* e = &db_.elements[segment.firstElement];
  for (std::uint32_t i = 0; i < segment.length; ++i) {
    const Element& element = e[i];
    const bool ok = element.alternatives ? Contains(db_.alternativeSets[element.alternatives - 1], p[i])
                                         : (p[i] & element.mask) == element.value;
    if (!ok) return false;
  }
  return true;
}

// First start in [from, last] where `segment` matches, kNowhere if none.
// The first element is tested inline; a fixed first byte not found within a
// few bytes is searched with memchr.
std::size_t Matcher::FirstMatch(const SegmentInfo& segment, std::size_t from, std::size_t last) const {
  constexpr std::size_t kInlineLook = 16;
  // A fixed first byte is skipped to by memchr, faster than any per-byte
  // walk where it is rare; only a set there asks for the walk.
  if (segment.leadByte < 0 && segment.length <= 64 && from <= last && last - from >= kShiftAndFrom) {
    const std::span<const Element> elements(&db_.elements[segment.firstElement], segment.length);
    return segment.length <= 32 ? ShiftAndFirst<std::uint32_t>(elements, db_.alternativeSets, data_, from, last)
                                : ShiftAndFirst<std::uint64_t>(elements, db_.alternativeSets, data_, from, last);
  }
  if (segment.leadByte < 0 && segment.length <= kShiftAndMaxElements && from <= last &&
      last - from >= std::max(kShiftAndFrom, segment.length * kShiftAndPerElement)) {
    const std::span<const Element> elements(&db_.elements[segment.firstElement], segment.length);
    return ShiftAndFirstOfLong(elements, db_.alternativeSets, data_, from, last);
  }
  const Element& lead = db_.elements[segment.firstElement];
  while (from <= last) {
    if (segment.leadByte >= 0 && from + kInlineLook <= last && data_[from] != segment.leadByte) {
      const void* hit = std::memchr(data_ + from, segment.leadByte, last - from + 1);
      if (!hit) return kNowhere;
      from = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data_);
    }
    const std::size_t stop = std::min(last, from + kInlineLook);
    for (; from <= stop; ++from) {
      const std::uint8_t b = data_[from];
      const bool ok =
          lead.alternatives ? Contains(db_.alternativeSets[lead.alternatives - 1], b) : (b & lead.mask) == lead.value;
      if (ok && SegmentAt(segment, from)) return from;
    }
  }
  return kNowhere;
}

// Last start in [first, last] where `segment` matches, looking from the top.
std::size_t Matcher::LastMatch(const SegmentInfo& segment, std::size_t first, std::size_t last) const {
  for (std::size_t y = last + 1; y-- > first;)
    if ((segment.leadByte < 0 || data_[y] == segment.leadByte) && SegmentAt(segment, y)) return y;
  return kNowhere;
}

// Hands segment s+1 the valid starts that a match of segment s at `start`
// gives it. True when that completes a match.
bool Matcher::Emit(std::uint32_t s, std::size_t start) {
  const SegmentInfo& next = Seg(s + 1);
  const std::size_t end = start + Seg(s).length;
  if (CheckedInPlace(s + 1)) {
    // A fixed gap gives one valid start per match: it is tested in place and
    // the machine of s+1 is never used. Matches of s come in increasing
    // order, so those of s+1 are handed on in increasing order too.
    const std::size_t at = AddClamped(end, next.gapMin);
    if (next.length > size_ || at > size_ - next.length || !SegmentAt(next, at)) return false;
    return s + 2 == sig_->segmentCount || Emit(s + 1, at);
  }
  const std::size_t hi = next.gapMax == kUnbounded ? SIZE_MAX : AddClamped(end, next.gapMax);
  return Feed(s + 1, AddClamped(end, next.gapMin), hi);
}

// A run [lo, hi] of valid starts for segment s; runs come in increasing
// order of lo. Overlapping runs merge; before a machine that waits for a
// horizon drops its current run for a later one, it finishes the old one.
bool Matcher::Feed(std::uint32_t s, std::size_t lo, std::size_t hi) {
  Machine& m = State(s);
  const bool open = m.inLo <= m.inHi;
  if (open && (m.inHi == SIZE_MAX || lo <= m.inHi + 1)) {
    m.inHi = std::max(m.inHi, hi);
  } else {
    if (open && s != atom_ && !Eager(s) && Process(s, m.inHi)) return true;
    m.inLo = lo;
    m.inHi = hi;
  }
  return Eager(s) && Process(s, SIZE_MAX);
}

// Looks at the valid starts of segment s up to `upTo` not yet looked at,
// handing on what they give. True when the last segment matches.
bool Matcher::Process(std::uint32_t s, std::size_t upTo) {
  const SegmentInfo& segment = Seg(s);
  Machine& m = State(s);
  if (segment.length > size_ || m.inLo > m.inHi) return false;
  const std::size_t hi = std::min({m.inHi, upTo, size_ - segment.length});
  const bool last = s + 1 == sig_->segmentCount;
  for (;;) {
    const std::size_t lo = std::max(m.next, m.inLo);
    if (lo > hi) return false;
    if (m.latest == kNowhere) {
      const std::size_t y = FirstMatch(segment, lo, hi);
      if (y == kNowhere) {
        m.next = hi + 1;
        return false;
      }
      m.next = y + 1;
      if (last) return true;
      // Behind a fixed gap each match is handed on by itself, with no run to
      // extend: the next match is simply looked for from here.
      if (!CheckedInPlace(s + 1)) m.latest = y;
      if (Emit(s, y)) return true;
      continue;
    }
    // A run is being handed on. Behind an unbounded gap it already reaches
    // the end; otherwise only the latest match within the gap's width of
    // the last one matters, as it extends the run furthest.
    const SegmentInfo& next = Seg(s + 1);
    if (next.gapMax == kUnbounded) {
      m.next = hi + 1;
      return false;
    }
    const std::size_t windowTop = AddClamped(m.latest, std::uint64_t{next.gapMax - next.gapMin} + 1);
    if (windowTop < lo) {
      m.latest = kNowhere;  // the window closed: the run ends
      continue;
    }
    const std::size_t top = std::min(windowTop, hi);
    const std::size_t y = LastMatch(segment, lo, top);
    m.next = top + 1;
    if (y != kNowhere) {
      m.latest = y;
      if (Emit(s, y)) return true;
    } else if (top == windowTop) {
      m.latest = kNowhere;
    }
  }
}

Verdict Matcher::MatchAtAtom(std::uint32_t index, std::size_t start) {
  const SignatureInfo& sig = db_.signatures[index];
  const SegmentInfo& segment = db_.segments[sig.firstSegment + sig.atomSegment];
  if (sig.segmentCount == 1) return SegmentAtAtom(index, start);
  if (segment.length > size_ || start > size_ - segment.length || !SegmentAt(segment, start)) return Verdict::NotHere;
  Begin(index);
  atom_ = sig.atomSegment;
  // The machines before the atom look at starts just far enough to decide
  // whether `start` is a valid start of the atom segment: machine j up to
  // horizon[j]. Data that no match through this or a later hit can use is
  // skipped.
  std::uint64_t horizon[kMaxSegments];
  std::uint64_t bound = start;
  std::uint32_t first = atom_;
  while (first > 0) {
    const std::uint64_t need = std::uint64_t{Seg(first).gapMin} + Seg(first - 1).length;
    if (bound < need) break;
    bound -= need;
    horizon[--first] = bound;
  }
  for (std::uint32_t j = first; j < atom_; ++j) {
    const std::uint64_t reach = Seg(j).reachToAtom;
    Machine& m = State(j);
    if (reach != SegmentInfo::kFar && start > reach) m.next = std::max(m.next, static_cast<std::size_t>(start - reach));
    Process(j, static_cast<std::size_t>(horizon[j]));
  }
  Machine& m = State(atom_);
  if (m.inLo <= m.inHi && start >= m.inLo && start <= m.inHi) {
    if (atom_ + 1 == sig.segmentCount || Emit(atom_, start)) return Verdict::Match;
  }
  if (++memo_.atomHits[index] < kEagerAfterHits) return Verdict::NotHere;
  // Every start of the atom segment up to this hit has been tried; from
  // here on all machines try every valid start.
  m.next = std::max(m.next, start + 1);
  return RunEagerly() ? Verdict::Match : Verdict::Never;
}

// A signature of one segment. One whose atom keeps hitting (data that
// repeats it) is decided by one pass over the rest of the buffer after a
// few hits, as a signature of several is: the pass tests each start for
// the cost of its checks, a hit costs the lookups that led to it as well.
// A counted signature needs every match, and keeps being tried hit by hit.
Verdict Matcher::SegmentAtAtom(std::uint32_t index, std::size_t start) {
  const SignatureInfo& sig = db_.signatures[index];
  const SegmentInfo& segment = db_.segments[sig.firstSegment];
  if (segment.length > size_ || start > size_ - segment.length) return Verdict::NotHere;
  const OffsetWindow window = WindowOf(index);
  if (SegmentAt(segment, start) && start >= window.first && start <= window.last) return Verdict::Match;
  if (sig.countedSlot != SignatureInfo::kNotCounted) return Verdict::NotHere;
  Begin(index);
  // Only where the hits come densely (more than one per kDenseHitSpacing
  // bytes so far) does the pass cost no more than the hits it spares.
  const std::uint32_t hits = ++memo_.atomHits[index];
  if (hits < kEagerAfterHits || std::uint64_t{hits} * kDenseHitSpacing < start) return Verdict::NotHere;
  State(0).next = std::max(State(0).next, start + 1);
  atom_ = kNoAtom;
  return Process(0, SIZE_MAX) ? Verdict::Match : Verdict::Never;
}

// Switches every machine of the signature to eager and runs them to the
// end of the buffer, the last first, so that a machine's pending run is done
// before the one before it hands it a new one.
bool Matcher::RunEagerly() {
  atom_ = kNoAtom;
  for (std::uint32_t s = sig_->segmentCount; s-- > 0;)
    if (Process(s, SIZE_MAX)) return true;
  return false;
}

bool Matcher::MatchAnyStart(std::uint32_t index) {
  Begin(index);
  atom_ = kNoAtom;
  return Process(0, SIZE_MAX);
}

bool Matcher::Eager(std::uint32_t s) const { return atom_ == kNoAtom || s > atom_; }

// A segment behind a fixed gap, while its machine runs eagerly, can skip
// that machine: the machines run last first, so any run it still holds is
// done before the segment before it hands on anything new. Segments after
// the atom segment run eagerly in every call, so their machines stay unused.
// The others run eagerly only in a call that decides the signature (a match
// or none anywhere), after which a signature that is not counted is never
// tried again in the scan; a counted one keeps using its machines.
bool Matcher::CheckedInPlace(std::uint32_t s) const {
  const SegmentInfo& segment = Seg(s);
  if (segment.gapMin != segment.gapMax || !Eager(s)) return false;
  return s > sig_->atomSegment || sig_->countedSlot == SignatureInfo::kNotCounted;
}

}  // namespace zq::detail
