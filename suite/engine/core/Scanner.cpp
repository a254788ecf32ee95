// Scanner: the per-scan side. The prefilter loops live here; everything a
// hit leads to is in Matcher.cpp.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "BufferFacts.h"
#include "Database.h"
#include "Matcher.h"
#include "Prefilter.h"
#include "TextWindows.h"

namespace zq {

using namespace detail;

static_assert(std::endian::native == std::endian::little, "atoms are compared as little-endian 32-bit words");

struct Scanner::State {
  // generation of the scan in which each signature was last decided
  // (matched, or ruled out for the rest of the buffer), so a signature is
  // verified and reported at most once per scan.
  std::vector<std::uint32_t> decidedIn;
  std::uint32_t generation = 0;
  std::vector<std::uint32_t> matched;
  MatchMemo memo;
  // The scan's own copies of the index bitmaps (by Tier): atoms whose
  // signatures have all been decided are switched off for the rest of the
  // scan (bits listed in clearedBits, restored when the scan ends), so that
  // a common atom stops costing a lookup once it is done.
  std::array<std::vector<std::uint32_t>, 6> bitmaps;  // hashed tiers only
  // The pair indexes' keys as one byte each (by Tier): the key's guard
  // (PairIndex::guards), not 0 when it has entries. A byte test costs a
  // third of a bit test in the loop that reads every pair, and the 64 KiB
  // stay in the second-level cache.
  std::array<std::vector<std::uint8_t>, 4> pairKeys;
  std::vector<std::pair<unsigned, std::uint32_t>> clearedBits;  // (tier, bit)
  std::vector<std::pair<std::uint32_t, std::size_t>> held;      // (signature, start) awaiting the matcher in order
  std::vector<std::uint32_t> candidates;                        // positions a prefilter kernel found in one chunk
  std::vector<std::uint32_t> pairCandidates;                    // pair positions found alongside them
  // The buffer's type and PE layout, and the offset windows resolved from
  // them: windows[i] is valid for this scan when windowIn[i] == generation.
  BufferFacts facts;
  std::vector<OffsetWindow> windows;
  std::vector<std::uint32_t> windowIn;
  // Per rule: scan in which it was last touched, and the subsignatures of a
  // logical rule that matched in it.
  std::vector<std::uint32_t> ruleIn;
  std::vector<std::uint64_t> subsignaturesSeen;
  std::vector<std::uint32_t> rulesHit;
  std::vector<std::uint32_t> reported;  // rules hit by any pass of this scan
  // Patterns the normalized-text pass would try that no normalized text can
  // match (a capital letter or a tab, say, as a fixed byte); the pass
  // starts with them decided, and is left out when no other pattern is
  // left for it.
  std::vector<std::uint32_t> textMisfits;
  bool textPassMayMatch = false;
  // Normalized text that has to be normalized is scanned window by window
  // (TextWindows.h): where each pattern of that pass can be matched, the
  // patterns only the first or the last window holds, and those no window
  // decides whose offsets are relative (opened in every window, so that
  // their atoms are still noticed).
  TextPlan textPlan;
  std::vector<std::uint32_t> textFirstOnly, textLastOnly, textWholeRelative;
  // Per normalized-text pass (numbered): the patterns decided for the rest
  // of it (matched, or counted past any comparison), the ones matched, the
  // counts summed over its windows, and the patterns left to the whole
  // text whose atoms a window met.
  std::uint32_t textPassNumber = 0;
  std::vector<std::uint32_t> textSettled, textMatched, textTouched;
  std::vector<std::uint32_t> textTouchedIn;
  std::vector<std::uint32_t> textCounts, textCountIn;
  // Counted patterns, by countedSlot: matches in this pass (valid when
  // countIn == generation) and the last start counted.
  std::vector<std::uint32_t> counts;
  std::vector<std::uint32_t> countIn;
  std::vector<std::size_t> lastCounted;
};

namespace {

// The 32-bit build passes the first three arguments of the hot out-of-line
// calls (the object among them) in registers rather than on the stack.
#if defined(__i386__)
#define ZQ_REGISTER_ARGS , gnu::regparm(3)
#else
#define ZQ_REGISTER_ARGS
#endif

enum Tier : unsigned { StridedTier, StridedPairsTier, Pairs1Tier, Split1Tier, WideEveryTier, RunEndsTier };

// Tiers whose filter is a bitmap of hashes (the others: a byte per pair).
bool HashedTier(unsigned tier) { return tier == StridedTier || tier == WideEveryTier || tier == RunEndsTier; }

const PairIndex& PairsOf(const Database& db, Tier tier) {
  return tier == StridedPairsTier ? db.stridedPairs : tier == Pairs1Tier ? db.pairs1 : db.split1;
}

// Restores the bitmap bits a scan switched off, however the scan ends.
class BitmapRestorer {
 public:
  BitmapRestorer(const Database& db, Scanner::State& state) : db_(db), state_(state) {}
  ~BitmapRestorer() {
    for (auto [tier, bit] : state_.clearedBits) {
      if (HashedTier(tier))
        state_.bitmaps[tier][bit >> 5] |= std::uint32_t{1} << (bit & 31);
      else
        state_.pairKeys[tier][bit] = PairsOf(db_, static_cast<Tier>(tier)).guards[bit];
    }
    state_.clearedBits.clear();
  }
  BitmapRestorer(const BitmapRestorer&) = delete;
  BitmapRestorer& operator=(const BitmapRestorer&) = delete;

 private:
  const Database& db_;
  Scanner::State& state_;
};

// Keys with up to this many entries are switched off once all their
// signatures are decided (the test stops at the first undecided one).
constexpr std::uint32_t kSwitchOffEntries = 16;

class ScanPass {
 public:
  // `textPass`: the normalized copy of a text buffer, where only text-target
  // and any-data patterns apply; every other pass sees the buffer itself.
  // `overlap`, in a window of normalized text (`textPass` and
  // `inTextWindow`): the bytes it shares with the window before.
  ScanPass(const Database& db, std::span<const std::uint8_t> buffer, Scanner::State& state, bool textPass,
           bool inTextWindow = false, std::size_t overlap = 0)
      : db_(db),
        buffer_(buffer),
        state_(state),
        matcher_(db, buffer, state.memo, state.windows),
        applies_(AppliesMask(state.facts, textPass)),
        windowsEnd_(buffer.size() >= 8 ? buffer.size() - 7 : 0),
        inTextWindow_(inTextWindow),
        overlap_(overlap) {}

  void Run() {
    for (std::uint32_t index : db_.anchoredSignatures) TryWhole(index);
    for (std::uint32_t index : db_.exhaustiveSignatures) TryWhole(index);
    const PrefilterKernels& kernels = BestPrefilterKernels();
    const std::size_t size = buffer_.size();
    // Chunk by chunk, so that the data and the candidates the filters find
    // in it are still in cache when the hits are looked at.
    for (std::size_t from = 0; from < size;) {
      const std::size_t to = size - from <= kChunk ? size : from + kChunk;
      SweepStridedAndPairs(kernels, from, to);
      SweepHashed(db_.stridedWide, db_.stridedWide.bitmap.data(), kernels.eight4, from, to);
      SweepHashed(db_.wideEvery, state_.bitmaps[WideEveryTier].data(), kernels.eight1, from, to);
      SweepHashed(db_.runEnds, state_.bitmaps[RunEndsTier].data(), kernels.runEnds, from, to);
      SweepPairs(Pairs1Tier, 1, 1, from, to);
      SweepPairs(Split1Tier, 1, 2, from, to);
      from = to;
    }
  }

  // Bytes of buffer per round of the filters.
  static constexpr std::size_t kChunk = 16384;

 private:
  // Order matters for speed: the match stamp, then one byte per pattern
  // (target type, relative offset) against this pass's target mask.
  bool Pending(std::uint32_t index) const {
    if (state_.decidedIn[index] == state_.generation) return false;
    const std::uint8_t kind = db_.patternKinds[index];
    if (!((applies_ >> kind) & 1)) return false;
    return !(kind & kPatternRelative) || state_.windowIn[index] == state_.generation;
  }

  // Bit k set when patterns of kind k may match in this pass.
  static std::uint32_t AppliesMask(const BufferFacts& facts, bool textPass) {
    std::uint32_t mask = 0;
    for (std::uint8_t t = 0; t <= kLastTargetType; ++t) {
      const bool inPass = textPass ? t == kTargetText || t == kTargetAny : t != kTargetText;
      if (inPass && facts.Applies(t)) mask |= (std::uint32_t{1} << t) | (std::uint32_t{1} << (t | kPatternRelative));
    }
    return mask;
  }

  void Matched(std::uint32_t index) {
    state_.decidedIn[index] = state_.generation;
    state_.matched.push_back(index);
  }

  // A counted pattern never counts as done: every start that matches is
  // counted once, and it joins the matched list on its first.
  void Counted(std::uint32_t index, std::size_t start) {
    const SignatureInfo& sig = db_.signatures[index];
    // A match the window before held whole was counted there.
    if (inTextWindow_ && state_.textPlan.reach[index] == TextReach::Anywhere &&
        start + db_.segments[sig.firstSegment].length <= overlap_)
      return;
    const std::uint32_t slot = sig.countedSlot;
    if (state_.countIn[slot] != state_.generation) {
      state_.countIn[slot] = state_.generation;
      state_.counts[slot] = 0;
      state_.matched.push_back(index);
    } else if (state_.lastCounted[slot] == start) {
      return;
    }
    state_.lastCounted[slot] = start;
    if (++state_.counts[slot] > kMaxMatchCount) state_.decidedIn[index] = state_.generation;  // saturated
  }

  // In a window of normalized text, a pattern that may reach past the
  // window is noted for the whole text once it comes up; only one whose
  // match in a window is a match (no offset) is tried there too.
  bool LeftToWholeText(std::uint32_t index) {
    if (!inTextWindow_) return false;
    const TextReach reach = state_.textPlan.reach[index];
    if (reach != TextReach::Unbounded && reach != TextReach::WholeText) return false;
    if (state_.textTouchedIn[index] != state_.textPassNumber) {
      state_.textTouchedIn[index] = state_.textPassNumber;
      state_.textTouched.push_back(index);
    }
    if (reach == TextReach::Unbounded) return false;
    state_.decidedIn[index] = state_.generation;
    return true;
  }

  void TryWhole(std::uint32_t index) {
    if (!Pending(index) || LeftToWholeText(index)) return;
    const SignatureInfo& sig = db_.signatures[index];
    if (sig.countedSlot == SignatureInfo::kNotCounted) {
      if (matcher_.MatchAnyStart(index)) Matched(index);
      return;
    }
    // One segment: try each start of the window.
    const OffsetWindow window = sig.relative ? state_.windows[index] : OffsetWindow{sig.offsetMin, sig.offsetMax};
    const std::uint64_t length = db_.segments[sig.firstSegment].length;
    if (length > buffer_.size()) return;
    const std::uint64_t last = std::min<std::uint64_t>(window.last, buffer_.size() - length);
    for (std::uint64_t start = window.first; start <= last; ++start)
      if (matcher_.MatchAtAtom(index, static_cast<std::size_t>(start)) == Verdict::Match)
        Counted(index, static_cast<std::size_t>(start));
  }

  // A relative offset that resolved to a narrow window on this buffer
  // (EP+n, Sx+n, ... with a small MaxShift): on its first atom hit the
  // pattern is tried right in the window and decided either way, so that
  // its later hits elsewhere cost nothing.
  bool DecideInNarrowWindow(std::uint32_t index) {
    constexpr std::uint64_t kNarrow = 64;
    const SignatureInfo& sig = db_.signatures[index];
    if (!sig.relative || sig.countedSlot != SignatureInfo::kNotCounted) return false;
    const OffsetWindow& window = state_.windows[index];
    if (window.last - window.first >= kNarrow) return false;
    if (matcher_.MatchAnyStart(index)) {
      Matched(index);
    } else {
      state_.decidedIn[index] = state_.generation;
    }
    return true;
  }

  void TryAtom(std::uint32_t index, std::size_t start) {
    if (!Pending(index) || LeftToWholeText(index) || DecideInNarrowWindow(index)) return;
    switch (matcher_.MatchAtAtom(index, start)) {
      case Verdict::Match:
        if (db_.signatures[index].countedSlot == SignatureInfo::kNotCounted) {
          Matched(index);
        } else {
          Counted(index, start);
        }
        break;
      case Verdict::Never:
        state_.decidedIn[index] = state_.generation;
        break;
      case Verdict::NotHere:
        break;
    }
  }

  // The matcher takes one signature's candidates in order of start; those
  // of a signature with several entries under one key are held until the
  // key's entries are done, then sorted.
  [[gnu::always_inline]] void TryHeld() {
    if (!state_.held.empty()) TrySortedHeld();
  }

  [[gnu::noinline]] void TrySortedHeld() {
    std::sort(state_.held.begin(), state_.held.end());
    for (const auto& [index, start] : state_.held) TryAtom(index, start);
    state_.held.clear();
  }

  // The positions of [from, to) whose windows pass the filter of a hashed
  // index, found by the prefilter kernel, then looked up one by one.
  void SweepHashed(const AtomIndex& index, const std::uint32_t* words, FindCandidatesFn find, std::size_t from,
                   std::size_t to) {
    if (index.entries.empty()) return;
    const std::size_t found =
        find(buffer_.data(), buffer_.size(), from, to, {words, index.wordShift}, state_.candidates.data());
    LookUpHashed(index, found, from);
  }

  // The strided 4-byte windows and the strided pairs of [from, to), found in
  // one loop when both are in use.
  void SweepStridedAndPairs(const PrefilterKernels& kernels, std::size_t from, std::size_t to) {
    const std::uint32_t* const words = state_.bitmaps[StridedTier].data();
    if (db_.stridedPairs.entries.empty()) return SweepHashed(db_.strided, words, kernels.four4, from, to);
    if (db_.strided.entries.empty()) return SweepPairs(StridedPairsTier, db_.pairStride, 1, from, to);
    const std::size_t size = buffer_.size();
    PairSweep pairs{state_.pairKeys[StridedPairsTier].data(), std::min(to, size - 1), state_.pairCandidates.data()};
    const std::size_t found = kernels.fourWithPairs[db_.pairStride - kMinPairStride](
        buffer_.data(), size, from, to, {words, db_.strided.wordShift}, state_.candidates.data(), pairs);
    LookUpHashed(db_.strided, found, from);
    LookUpPairs(StridedPairsTier, 1, pairs.out, pairs.count, from);
  }

  // The `found` candidates of a hashed index from `from` on.
  void LookUpHashed(const AtomIndex& index, std::size_t found, std::size_t from) {
    const std::uint32_t* const candidates = state_.candidates.data();
    auto hashAt = [&](std::size_t k) {
      const std::size_t pos = from + candidates[k];
      return index.Hash(index.width == 4 ? Load32(pos) : Load64(pos));
    };
    // The table of a large set is far out of cache: its slot for a
    // candidate a few ahead is fetched while this one is looked up.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < found && k < kAhead; ++k)
      __builtin_prefetch(&index.table[hashAt(k) >> index.tableShift]);
    for (std::size_t k = 0; k < found; ++k) {
      if (k + kAhead < found) __builtin_prefetch(&index.table[hashAt(k + kAhead) >> index.tableShift]);
      OnStridedAtom(index, hashAt(k), from + candidates[k]);
    }
  }

  // The keys of a pair index at every `stride`-th position of [from, to):
  // bytes at and `second` after the position, tested in the scan's own
  // byte map of the keys. Plain code: a vector version has to gather the
  // bytes one by one and measured no faster.
  void SweepPairs(Tier tier, unsigned stride, unsigned second, std::size_t from, std::size_t to) {
    if (Pairs(tier).entries.empty()) return;
    const std::size_t size = buffer_.size();
    if (size <= second) return;
    const std::size_t end = std::min(to, size - second);  // positions whose key lies in the buffer
    if (from >= end) return;
    const std::uint8_t* const data = buffer_.data();
    const std::size_t found = PlainFindPairKeys(stride, second)(state_.pairKeys[tier].data(), data + from, data + end,
                                                                state_.candidates.data());
    LookUpPairs(tier, second, state_.candidates.data(), found, from);
  }

  // The `count` pair positions `found` from `from` on, looked up after the
  // loop that found them, which keeps its pointers in registers on the
  // 32-bit build. The bytes right after and right before each pair are
  // tested against its key's guards first, which turn most pairs away
  // before any entry is read.
  void LookUpPairs(Tier tier, unsigned second, const std::uint32_t* found, std::size_t count, std::size_t from) {
    const std::uint8_t* const data = buffer_.data();
    const std::uint8_t* const guards = state_.pairKeys[tier].data();
    const std::uint8_t* const guardsBefore = Pairs(tier).guardsBefore.data();
    const std::size_t afterEnd = buffer_.size() - second - 1;  // pairs with a byte after them start below this
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t at = from + found[k];
      const std::uint32_t key = data[at] | std::uint32_t{data[at + second]} << 8;
      if (at < afterEnd && ((guards[key] >> PairGuardBit(data[at + second + 1])) & 1) == 0) [[likely]]
        continue;
      if (at > 0 && ((guardsBefore[key] >> PairGuardBit(data[at - 1])) & 1) == 0) continue;
      OnGuardedPair(tier, key, at);
    }
  }

  // The parallel arrays of an index's entries.
  struct KeyTables {
    const AtomEntry* entries;
    const AtomCheck* checks;
    const AtomMoreChecks* more;
    const std::vector<KeyFilter>* filters;
  };
  template <class Index>
  static KeyTables Tables(const Index& index) {
    return {index.entries.data(), index.checks.data(), index.more.data(), &index.filters};
  }

  const PairIndex& Pairs(Tier tier) const { return PairsOf(db_, tier); }

  [[gnu::noinline ZQ_REGISTER_ARGS]] void OnGuardedPair(Tier tier, std::uint32_t key, std::size_t pos) {
    const PairIndex& index = Pairs(tier);
    const std::uint32_t first = index.first[key], last = index.first[key + 1];
    TryEntries(Tables(index), first, last, pos);
    TryHeld();
    // Cheapest tests first: long keys are never switched off, and most
    // keys have undecided signatures left.
    const AtomEntry* entries = index.entries.data();
    if (last - first <= kSwitchOffEntries && state_.decidedIn[entries[first].signature] == state_.generation &&
        AllDecided(entries + first, entries + last))
      SwitchOff(tier, key);
  }

  bool AllDecided(const AtomEntry* first, const AtomEntry* last) const {
    for (; first != last; ++first)
      if (state_.decidedIn[first->signature] != state_.generation) return false;
    return true;
  }

  // True when the 8 bytes from `at` + `shift` lie in the buffer and differ
  // from `value` under `mask`. Windows reaching outside the buffer are left
  // to the matcher, which decides alone there.
  bool Fails(std::size_t at, std::ptrdiff_t shift, std::uint64_t value, std::uint64_t mask) const {
    return Inside(at, shift) && (Load64(at + static_cast<std::size_t>(shift)) & mask) != value;
  }

  // The entries [first, last) of one key, sorted by pre-check position,
  // compared bytes and value: in a long list only those whose hot pre-check
  // can pass are tried, found by a binary search per distinct position and
  // set of bytes.
  // Short lists, nearly all hits, are tried in line by the caller.
  [[gnu::always_inline]] void TryEntries(const KeyTables& tables, std::size_t first, std::size_t last,
                                         std::size_t pos) {
    if (last - first > kLinearEntries) return TrySearched(tables, first, last, pos);
    for (; first != last; ++first) TryCandidate(tables, first, pos);
  }

  [[gnu::noinline ZQ_REGISTER_ARGS]] void TrySearched(const KeyTables& tables, std::size_t first, std::size_t last,
                                                      std::size_t pos) {
    if (!tables.filters->empty())
      if (const KeyFilter* filter = FindKeyFilter(*tables.filters, static_cast<std::uint32_t>(first)))
        return TryFiltered(tables, *filter, pos);
    const AtomEntry* const entries = tables.entries;
    const AtomEntry* begin = entries + first;
    const AtomEntry* const end = entries + last;
    // In locals: the 32-bit build would read them through `this` for every
    // group.
    const std::uint8_t* const data = buffer_.data();
    const std::size_t windowsEnd = windowsEnd_;
    while (begin != end) {
      const std::int16_t shift = begin->shift;
      const std::uint8_t bytes = begin->bytes;
      const AtomEntry* groupEnd = begin->group != AtomEntry::kLongGroup
                                      ? begin + begin->group
                                      : std::partition_point(begin, end, [shift, bytes](const AtomEntry& e) {
                                          return e.shift == shift && e.bytes == bytes;
                                        });
      const AtomEntry* match = begin;
      const std::size_t at = pos + static_cast<std::size_t>(shift);
      if (at < windowsEnd) {  // as Inside
        std::uint64_t window;
        std::memcpy(&window, data + at, 8);
        const std::uint64_t want = window & kByteMasks[bytes];
        if (groupEnd - begin >= 2) {
          const std::uint32_t bit = GroupFilterBit(want, GroupFilterBytes(begin->group));
          if (((begin[1 + bit / 8].group >> (bit % 8)) & 1) == 0) {
            begin = groupEnd;
            continue;
          }
        }
        match = std::partition_point(begin, groupEnd, [want](const AtomEntry& e) { return e.value < want; });
        // The search compared the hot pre-check already.
        for (; match != groupEnd && match->value == want; ++match) TryChecked(tables, match - entries, pos);
      } else {
        // The window reaches outside the buffer: no pre-check of it applies.
        for (; match != groupEnd; ++match) TryChecked(tables, match - entries, pos);
      }
      begin = groupEnd;
    }
  }

  // The entries of a filtered key that the bytes near the hit leave, found
  // together in one walk (KeyFilter.h); only those are tried one by one.
  void TryFiltered(const KeyTables& tables, const KeyFilter& filter, std::size_t pos) {
    std::uint64_t left[KeyFilter::kMaxWords];
    for (std::uint64_t live = filter.Walk(buffer_.data(), buffer_.size(), pos, left); live != 0; live &= live - 1) {
      const int w = std::countr_zero(live);
      for (std::uint64_t bits = left[w]; bits != 0; bits &= bits - 1)
        TryCandidate(tables, filter.first + filter.entryOfBit[w * 64 + std::countr_zero(bits)], pos);
    }
  }

  // The 8 bytes from `pos` + `shift` lie in the buffer. One unsigned
  // comparison: a window starting before the buffer wraps around to a huge
  // start (shifts are far smaller than half the address space).
  bool Inside(std::size_t pos, std::ptrdiff_t shift) const {
    return pos + static_cast<std::size_t>(shift) < windowsEnd_;
  }

  // A hit in a hashed index's filter. The bits of every index but the
  // strided 8-byte one can be switched off, in the scan's own copies of
  // their filters; the 8-byte atoms looked up at every position or where
  // runs end are few and popular (padding with one byte after it), so a key
  // whose signatures have all matched would otherwise keep hitting.
  void OnStridedAtom(const AtomIndex& index, std::uint32_t hash, std::size_t pos) {
    const std::size_t mask = index.table.size() - 1;
    for (std::size_t slot = hash >> index.tableShift;; slot = (slot + 1) & mask) {
      const AtomSlot& entry = index.table[slot];
      if (entry.count == 0) return;
      if (entry.hash != hash) continue;
      if (!GuardPasses(entry.guard, pos, index.width)) return;
      const AtomEntry* entries = index.entries.data();
      TryEntries(Tables(index), entry.first, entry.first + entry.count, pos);
      TryHeld();
      if (entry.count > kSwitchOffEntries || !entry.ownsBit || &index == &db_.stridedWide ||
          !AllDecided(entries + entry.first, entries + entry.first + entry.count))
        return;
      if (&index == &db_.strided) {
        SwitchOffStrided(hash);
      } else {
        SwitchOff(&index == &db_.wideEvery ? WideEveryTier : RunEndsTier,
                  (hash >> index.wordShift) * 32 +
                      static_cast<std::uint32_t>(std::countr_zero(index.FilterBits<false>(hash))));
      }
      return;
    }
  }

  // The bytes around an atom of `width` bytes at `pos` may be those of one
  // of its slot's entries; near the ends of the buffer the entries decide.
  bool GuardPasses(std::uint32_t guard, std::size_t pos, std::uint32_t width) const {
    if (pos < 2 || pos + width + 2 > buffer_.size()) return true;
    const std::uint8_t* at = buffer_.data() + pos;
    std::uint16_t before, after;
    std::memcpy(&before, at - 2, 2);
    std::memcpy(&after, at + width, 2);
    const std::uint32_t bits = SlotGuardBits(before, after);
    return (guard & bits) == bits;
  }

  void SwitchOff(Tier tier, std::uint32_t bit) {
    state_.clearedBits.emplace_back(tier, bit);  // may throw: then the bit stays on
    if (HashedTier(tier))
      state_.bitmaps[tier][bit >> 5] &= ~(std::uint32_t{1} << (bit & 31));
    else
      state_.pairKeys[tier][bit] = 0;
  }

  // Clears a strided slot's two filter bits (which no other slot sets).
  void SwitchOffStrided(std::uint32_t hash) {
    const std::uint32_t word = hash >> db_.strided.wordShift;
    for (std::uint32_t bits = db_.strided.FilterBits<true>(hash); bits != 0; bits &= bits - 1)
      SwitchOff(StridedTier, word * 32 + static_cast<std::uint32_t>(std::countr_zero(bits)));
  }

  // Candidates whose 8-byte pre-checks fail never reach the matcher; near
  // the ends of the buffer the matcher decides alone. The hot check comes
  // first: it reads only the entry and the buffer, while most candidates'
  // signatures are scattered through the per-signature state.
  [[gnu::always_inline]] void TryCandidate(const KeyTables& tables, std::size_t k, std::size_t pos) {
    const AtomEntry& candidate = tables.entries[k];
    if (Fails(pos, candidate.shift, candidate.value, kByteMasks[candidate.bytes])) return;
    TryChecked(tables, k, pos);
  }

  [[gnu::noinline ZQ_REGISTER_ARGS]] void TryChecked(const KeyTables& tables, std::size_t k, std::size_t pos) {
    const std::uint32_t signature = tables.entries[k].signature;
    if (state_.decidedIn[signature] == state_.generation) return;
    const AtomCheck& check = tables.checks[k];
    const AtomMoreChecks& more = tables.more[k];
    if (check.windows > 0 && Fails(pos, check.shift, check.value, check.mask)) return;
    for (unsigned k = 1; k < check.windows; ++k)
      if (Fails(pos, more.shift[k - 1], more.value[k - 1], more.mask[k - 1])) return;
    if (pos < check.offset) return;
    if (check.repeated)
      state_.held.emplace_back(signature, pos - check.offset);
    else
      TryAtom(signature, pos - check.offset);
  }

  std::uint64_t Load64(std::size_t pos) const {
    std::uint64_t bytes;
    std::memcpy(&bytes, buffer_.data() + pos, 8);
    return bytes;
  }

  std::uint32_t Load32(std::size_t pos) const {
    std::uint32_t bytes;
    std::memcpy(&bytes, buffer_.data() + pos, 4);
    return bytes;
  }

  const Database& db_;
  std::span<const std::uint8_t> buffer_;
  Scanner::State& state_;
  Matcher matcher_;
  const std::uint32_t applies_;
  const std::size_t windowsEnd_;  // 8-byte windows of the buffer start below this
  const bool inTextWindow_;
  const std::size_t overlap_;
};

void ResolveWindows(const Database& db, std::size_t size, Scanner::State& state) {
  for (std::uint32_t index : db.relativeSignatures) {
    OffsetWindow& window = state.windows[index];
    if (ResolveWindow(db.signatures[index].offset, size, state.facts, window.first, window.last))
      state.windowIn[index] = state.generation;
  }
}

// The bytes normalized text consists of: printable ASCII but capitals.
constexpr ByteSet NormalizedTextBytes() {
  ByteSet set{};
  for (unsigned b = 0x20; b < 0x7F; ++b)
    if (b < 'A' || b > 'Z') set[b >> 6] |= std::uint64_t{1} << (b & 63);
  return set;
}

constexpr ByteSet kNormalizedText = NormalizedTextBytes();

bool MatchesNormalizedText(const Database& db, const Element& element) {
  if (IsExact(element)) return Contains(kNormalizedText, element.value);
  if (element.alternatives != 0) {
    const ByteSet& set = db.alternativeSets[element.alternatives - 1];
    for (std::size_t w = 0; w < set.size(); ++w)
      if ((set[w] & kNormalizedText[w]) != 0) return true;
    return false;
  }
  for (unsigned b = 0; b < 256; ++b)
    if (Contains(kNormalizedText, static_cast<std::uint8_t>(b)) && (b & element.mask) == element.value) return true;
  return false;
}

bool MatchesNormalizedText(const Database& db, const SignatureInfo& sig) {
  for (std::uint32_t s = 0; s < sig.segmentCount; ++s) {
    const SegmentInfo& segment = db.segments[sig.firstSegment + s];
    for (std::uint32_t e = 0; e < segment.length; ++e)
      if (!MatchesNormalizedText(db, db.elements[segment.firstElement + e])) return false;
  }
  return true;
}

void FindTextMisfits(const Database& db, Scanner::State& state) {
  std::vector<std::uint32_t> inPass;
  for (std::uint32_t index = 0; index < db.signatures.size(); ++index) {
    const std::uint8_t target = db.signatures[index].targetType;
    if (target != kTargetText && target != kTargetAny) continue;
    if (MatchesNormalizedText(db, db.signatures[index]))
      inPass.push_back(index);
    else
      state.textMisfits.push_back(index);
  }
  state.textPassMayMatch = !inPass.empty();
  state.textPlan = PlanTextWindows(db, inPass);
  for (std::uint32_t index : inPass) {
    const TextReach reach = state.textPlan.reach[index];
    if (reach == TextReach::FirstWindow) state.textFirstOnly.push_back(index);
    if (reach == TextReach::LastWindow) state.textLastOnly.push_back(index);
    if (reach == TextReach::WholeText && db.signatures[index].relative) state.textWholeRelative.push_back(index);
  }
  state.textTouchedIn.assign(db.signatures.size(), 0);
  state.textCounts.assign(db.countedCount, 0);
  state.textCountIn.assign(db.countedCount, 0);
}

bool DescriptionHolds(const RuleInfo& rule, std::size_t size, const BufferFacts& facts) {
  if (!rule.fileSize.Contains(size)) return false;
  if (rule.entryPoint.present && (!facts.entryKnown || !rule.entryPoint.Contains(facts.entry))) return false;
  if (rule.sectionCount.present && (!facts.layoutKnown || !rule.sectionCount.Contains(facts.sections.size())))
    return false;
  return true;
}

// Matched patterns -> rules to report, in rule order: an extended rule when
// any of its patterns matched, a logical one when its expression and target
// description hold.
void CollectRules(const Database& db, std::size_t size, Scanner::State& state) {
  state.rulesHit.clear();
  std::vector<std::uint32_t> logical;
  for (std::uint32_t index : state.matched) {
    const SignatureInfo& sig = db.signatures[index];
    if (state.ruleIn[sig.rule] != state.generation) {
      state.ruleIn[sig.rule] = state.generation;
      state.subsignaturesSeen[sig.rule] = 0;
      (db.rules[sig.rule].logical ? logical : state.rulesHit).push_back(sig.rule);
    }
    state.subsignaturesSeen[sig.rule] |= std::uint64_t{1} << sig.subsignature;
  }
  std::uint32_t counts[kMaxSubsignatures];
  for (std::uint32_t r : logical) {
    const RuleInfo& rule = db.rules[r];
    for (std::uint32_t k = 0; k < rule.subsignatureCount; ++k) counts[k] = (state.subsignaturesSeen[r] >> k) & 1;
    for (std::uint32_t index : state.matched) {
      const SignatureInfo& sig = db.signatures[index];
      if (sig.rule == r && sig.countedSlot != SignatureInfo::kNotCounted)
        counts[sig.subsignature] = state.counts[sig.countedSlot];
    }
    if (DescriptionHolds(rule, size, state.facts) &&
        EvaluateExpression(rule.expression, std::span(counts, rule.subsignatureCount)))
      state.rulesHit.push_back(r);
  }
  std::sort(state.rulesHit.begin(), state.rulesHit.end());
}

// A fresh generation for a pass: every stamp of an earlier one is out of date.
void NextGeneration(Scanner::State& state) {
  if (++state.generation == 0) {  // wrapped: forget every earlier scan
    std::fill(state.decidedIn.begin(), state.decidedIn.end(), 0);
    std::fill(state.windowIn.begin(), state.windowIn.end(), 0);
    std::fill(state.ruleIn.begin(), state.ruleIn.end(), 0);
    std::fill(state.countIn.begin(), state.countIn.end(), 0);
    state.generation = 1;
  }
  state.matched.clear();
  state.held.clear();
  state.memo.ResetForScan();
}

void MarkDecided(Scanner::State& state, const std::vector<std::uint32_t>& patterns) {
  for (std::uint32_t index : patterns) state.decidedIn[index] = state.generation;
}

// The normalized-text pass over text not in that form already, without a
// copy of it: window by window, each scanned as a buffer of its own (each
// window is a pass with its own generation, and what one decides for good
// is carried to the next); then, for the patterns left to the whole text
// whose atoms a window met and that no window matched, over the whole
// normalized text. That last pass is the one case whose memory still grows
// with the text.
class WindowedTextPass {
 public:
  WindowedTextPass(const Database& db, Scanner::State& state, std::span<const std::uint8_t> text)
      : db_(db), state_(state), text_(text) {}

  void Run() {
    StartPass();
    const TextPlan& plan = state_.textPlan;
    TextNormalizer normalizer(text_);
    std::vector<std::uint8_t> window;
    window.reserve(std::min(plan.capacity, text_.size()));
    for (bool first = true; normalizer.NextWindow(window, first ? 0 : plan.overlap, plan.capacity); first = false)
      ScanWindow(window, first, normalizer.Done(), first ? 0 : plan.overlap);
    ScanWholeTextIfNeeded();
    Collect(normalizer.Produced());
  }

 private:
  void StartPass() {
    if (++state_.textPassNumber == 0) {  // wrapped: forget every earlier pass
      std::fill(state_.textTouchedIn.begin(), state_.textTouchedIn.end(), 0);
      std::fill(state_.textCountIn.begin(), state_.textCountIn.end(), 0);
      state_.textPassNumber = 1;
    }
    state_.textSettled.clear();
    state_.textMatched.clear();
    state_.textTouched.clear();
  }

  void ScanWindow(std::span<const std::uint8_t> window, bool first, bool last, std::size_t overlap) {
    NextGeneration(state_);
    MarkDecided(state_, state_.textMisfits);
    MarkDecided(state_, state_.textSettled);
    if (!first) MarkDecided(state_, state_.textFirstOnly);
    if (!last) MarkDecided(state_, state_.textLastOnly);
    ResolveWindows(db_, window.size(), state_);
    for (std::uint32_t index : state_.textWholeRelative) {
      state_.windowIn[index] = state_.generation;
      state_.windows[index] = {0, ~std::uint64_t{0}};
    }
    {
      BitmapRestorer restorer(db_, state_);
      ScanPass(db_, window, state_, true, true, overlap).Run();
    }
    Fold();
  }

  // This pass's matches join the text pass's: counts add up, and a pattern
  // matched (or counted past any comparison) is settled for the rest.
  void Fold() {
    for (std::uint32_t index : state_.matched) {
      const std::uint32_t slot = db_.signatures[index].countedSlot;
      if (slot == SignatureInfo::kNotCounted) {
        state_.textMatched.push_back(index);
        state_.textSettled.push_back(index);
        continue;
      }
      if (state_.textCountIn[slot] != state_.textPassNumber) {
        state_.textCountIn[slot] = state_.textPassNumber;
        state_.textCounts[slot] = 0;
        state_.textMatched.push_back(index);
      }
      state_.textCounts[slot] += state_.counts[slot];
      if (state_.textCounts[slot] > kMaxMatchCount) state_.textSettled.push_back(index);
    }
  }

  void ScanWholeTextIfNeeded() {
    NextGeneration(state_);
    MarkDecided(state_, state_.textSettled);
    std::vector<std::uint32_t> left;
    for (std::uint32_t index : state_.textTouched)
      if (state_.decidedIn[index] != state_.generation) left.push_back(index);
    if (left.empty()) return;
    std::fill(state_.decidedIn.begin(), state_.decidedIn.end(), state_.generation);
    for (std::uint32_t index : left) state_.decidedIn[index] = 0;
    std::vector<std::uint8_t> whole;
    NormalizeText(text_, whole);
    ResolveWindows(db_, whole.size(), state_);
    {
      BitmapRestorer restorer(db_, state_);
      ScanPass(db_, whole, state_, true).Run();
    }
    Fold();
  }

  // The rules the whole pass satisfies, on the normalized text's size.
  void Collect(std::uint64_t size) {
    NextGeneration(state_);
    state_.matched = state_.textMatched;
    for (std::uint32_t index : state_.matched) {
      const std::uint32_t slot = db_.signatures[index].countedSlot;
      if (slot == SignatureInfo::kNotCounted) continue;
      state_.countIn[slot] = state_.generation;
      state_.counts[slot] = state_.textCounts[slot];
    }
    CollectRules(db_, static_cast<std::size_t>(size), state_);
    state_.reported.insert(state_.reported.end(), state_.rulesHit.begin(), state_.rulesHit.end());
  }

  const Database& db_;
  Scanner::State& state_;
  std::span<const std::uint8_t> text_;
};

}  // namespace

Scanner::Scanner(std::shared_ptr<const Database> database)
    : database_(std::move(database)), state_(std::make_unique<State>()) {
  if (!database_) throw std::invalid_argument("zq::Scanner needs a database");
  state_->decidedIn.assign(database_->signatures.size(), 0);
  state_->candidates.resize(ScanPass::kChunk + 32);
  // Only the combined window and pair loop needs a second list.
  if (!database_->strided.entries.empty() && !database_->stridedPairs.entries.empty())
    state_->pairCandidates.resize(ScanPass::kChunk + 32);
  state_->memo.Prepare(*database_);
  state_->bitmaps[StridedTier] = database_->strided.bitmap;
  state_->bitmaps[WideEveryTier] = database_->wideEvery.bitmap;
  state_->bitmaps[RunEndsTier] = database_->runEnds.bitmap;
  for (Tier tier : {StridedPairsTier, Pairs1Tier, Split1Tier})
    state_->pairKeys[tier] = PairsOf(*database_, tier).guards;
  state_->windows.resize(database_->signatures.size());
  state_->windowIn.assign(database_->signatures.size(), 0);
  state_->ruleIn.assign(database_->rules.size(), 0);
  state_->subsignaturesSeen.assign(database_->rules.size(), 0);
  state_->counts.assign(database_->countedCount, 0);
  state_->countIn.assign(database_->countedCount, 0);
  state_->lastCounted.assign(database_->countedCount, 0);
  FindTextMisfits(*database_, *state_);
}

Scanner::~Scanner() = default;

const Database& Scanner::GetDatabase() const { return *database_; }

// One pass over `buffer` with fresh per-scan state; the rules it satisfies
// join state.reported.
void Scanner::RunPass(std::span<const std::uint8_t> buffer, bool textPass) {
  State& state = *state_;
  NextGeneration(state);
  if (textPass)
    for (std::uint32_t index : state.textMisfits) state.decidedIn[index] = state.generation;
  ResolveWindows(*database_, buffer.size(), state);
  {
    BitmapRestorer restorer(*database_, state);
    ScanPass(*database_, buffer, state, textPass).Run();
  }
  CollectRules(*database_, buffer.size(), state);
  state.reported.insert(state.reported.end(), state.rulesHit.begin(), state.rulesHit.end());
}

std::size_t Scanner::Scan(std::span<const std::uint8_t> buffer, const ReportFn& report, Layout layout) {
  State& state = *state_;
  state.reported.clear();
  ExamineBuffer(buffer, layout, state.facts);
  RunPass(buffer, false);
  // ASCII text is scanned a second time in normalized form, for the
  // text-target patterns and those for any data; offsets there (EOF-n) and
  // a logical signature's subsignatures refer to that form alone.
  if (state.facts.text && state.textPassMayMatch) {
    if (IsNormalizedText(buffer)) {
      RunPass(buffer, true);
    } else {
      WindowedTextPass(*database_, state, buffer).Run();
    }
  }
  std::sort(state.reported.begin(), state.reported.end());
  state.reported.erase(std::unique(state.reported.begin(), state.reported.end()), state.reported.end());
  for (std::uint32_t rule : state.reported) report(database_->names[rule]);
  return state.reported.size();
}

}  // namespace zq
