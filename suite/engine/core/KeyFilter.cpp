// The KeyFilters of an index's long keys (KeyFilter.h): which byte
// positions near the atom are walked at a hit, in which order, and how the
// key's entries are numbered in the bit sets. Built on load, from the
// entries and their patterns, like the rest of what the index derives.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <vector>

#include "Database.h"

namespace zq::detail {
namespace {

// A key is filtered when more of its entries than are tried one by one
// share one pre-check value, so that the binary search leaves them all.
std::size_t LargestEqualRun(const AtomEntry* entries, std::size_t count) {
  std::size_t largest = 0;
  for (std::size_t i = 0; i < count;) {
    std::size_t end = i + 1;
    while (end < count && entries[end].shift == entries[i].shift && entries[end].bytes == entries[i].bytes &&
           entries[end].value == entries[i].value)
      ++end;
    largest = std::max(largest, end - i);
    i = end;
  }
  return largest;
}

// Each entry offers the elements nearest its atom, this many on each side,
// as positions to tell it apart at: enough for signatures that differ right
// after a run of `??`, and a bounded cost to load.
constexpr std::uint32_t kFilterElementsPerSide = 48;

// Positions times words of the bit sets: the most a hit's walk costs (a
// load and an AND per word), and at most 256 KiB of sets for one key.
constexpr std::uint32_t kMaxWalkedWords = 1024;

// A key of few entries costs little tried one by one, and its sets stay in
// proportion to it: a quarter as many positions as entries, at least 4.
std::uint32_t PositionLimit(std::uint32_t count, std::uint32_t words) {
  return std::min({KeyFilter::kMaxPositions, std::max<std::uint32_t>(4, count / 4), kMaxWalkedWords / words});
}

struct Constraint {
  std::int32_t at;  // from the atom
  std::uint32_t entry;
  Element element;
};

// Calls `take(byte)` for each byte the element accepts; a filter keeps the
// nibbles of each.
template <class Fn>
void ForEachAccepted(const Database& db, const Element& e, Fn&& take) {
  if (e.alternatives != 0) {
    const ByteSet& set = db.alternativeSets[e.alternatives - 1];
    for (unsigned b = 0; b < 256; ++b)
      if (Contains(set, static_cast<std::uint8_t>(b))) take(b);
    return;
  }
  for (unsigned b = 0; b < 256; ++b)
    if ((b & e.mask) == e.value) take(b);
}

// The elements of each entry near its atom that constrain a byte, by
// position from the atom, then entry.
std::vector<Constraint> ConstraintsOf(const Database& db, const AtomEntry* entries, const AtomCheck* checks,
                                      std::uint32_t count) {
  std::vector<Constraint> constraints;
  for (std::uint32_t i = 0; i < count; ++i) {
    const SignatureInfo& sig = db.signatures[entries[i].signature];
    const SegmentInfo& segment = db.segments[sig.firstSegment + sig.atomSegment];
    const Element* elements = &db.elements[segment.firstElement];
    const std::int64_t atom = checks[i].offset;
    auto offer = [&](std::int64_t j) {
      if (elements[j].alternatives == 0 && elements[j].mask == 0) return false;
      constraints.push_back({static_cast<std::int32_t>(j - atom), i, elements[j]});
      return true;
    };
    std::uint32_t taken = 0;
    for (std::int64_t j = atom; j < segment.length && taken < kFilterElementsPerSide; ++j) taken += offer(j);
    taken = 0;
    for (std::int64_t j = atom - 1; j >= 0 && taken < kFilterElementsPerSide; --j) taken += offer(j);
  }
  std::sort(constraints.begin(), constraints.end(),
            [](const Constraint& a, const Constraint& b) { return a.at != b.at ? a.at < b.at : a.entry < b.entry; });
  return constraints;
}

// A position and the constraints there; it tells apart the entries it
// constrains, less the most a byte there leaves (the data may hold the
// worst byte). Positions telling nothing apart (every entry the same byte)
// are left out.
struct Candidate {
  std::int32_t at;
  std::size_t from, to;
  std::uint32_t toldApart;
};

std::vector<Candidate> CandidatesOf(const Database& db, const std::vector<Constraint>& constraints) {
  std::vector<Candidate> candidates;
  std::array<std::uint32_t, 256> accepted{};
  for (std::size_t i = 0; i < constraints.size();) {
    std::size_t end = i;
    accepted.fill(0);
    for (; end < constraints.size() && constraints[end].at == constraints[i].at; ++end)
      ForEachAccepted(db, constraints[end].element, [&](unsigned b) { ++accepted[b]; });
    const auto constrained = static_cast<std::uint32_t>(end - i);
    const std::uint32_t toldApart = constrained - *std::max_element(accepted.begin(), accepted.end());
    if (toldApart > 0) candidates.push_back({constraints[i].at, i, end, toldApart});
    i = end;
  }
  return candidates;
}

// Positions are taken greedily, each for the entries no position taken in
// this round constrains, so that signatures differing in different places
// (some in nibbles after the atom, some after a run of `??`) are each met
// early in the walk; when every entry is met, a new round starts, until the
// limit. `toldApart`: what the first round tells apart.
std::vector<const Candidate*> ChoosePositions(const std::vector<Constraint>& constraints,
                                              const std::vector<Candidate>& candidates, std::uint32_t count,
                                              std::uint32_t limit, std::uint32_t& toldApart) {
  std::vector<bool> covered(count), taken(candidates.size());
  std::vector<const Candidate*> chosen;
  bool firstRound = true;
  toldApart = 0;
  while (chosen.size() < limit && chosen.size() < candidates.size()) {
    std::size_t best = candidates.size();
    std::uint64_t bestGain = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (taken[i]) continue;
      const Candidate& candidate = candidates[i];
      std::uint64_t uncovered = 0;
      for (std::size_t c = candidate.from; c < candidate.to; ++c) uncovered += !covered[constraints[c].entry];
      const std::uint64_t gain = uncovered * candidate.toldApart / (candidate.to - candidate.from);
      if (gain > bestGain || (gain == bestGain && gain > 0 && std::abs(candidate.at) < std::abs(candidates[best].at))) {
        best = i;
        bestGain = gain;
      }
    }
    if (best == candidates.size()) {  // every entry met: the next round
      covered.assign(count, false);
      firstRound = false;
      continue;
    }
    const Candidate& candidate = candidates[best];
    for (std::size_t c = candidate.from; c < candidate.to; ++c) covered[constraints[c].entry] = true;
    taken[best] = true;
    chosen.push_back(&candidate);
    if (firstRound) toldApart += static_cast<std::uint32_t>(bestGain);
  }
  return chosen;
}

// Entries numbered by the positions constraining them, the first walked
// deciding most: those one position constrains then lie together, in few
// words, and the walk skips the rest of the words there.
std::vector<std::uint16_t> NumberEntries(const std::vector<Constraint>& constraints,
                                         const std::vector<const Candidate*>& chosen, std::uint32_t count) {
  std::vector<std::uint64_t> metBy(count);
  for (std::size_t k = 0; k < chosen.size(); ++k)
    for (std::size_t c = chosen[k]->from; c < chosen[k]->to; ++c)
      metBy[constraints[c].entry] |= std::uint64_t{1} << (63 - k);
  std::vector<std::uint16_t> order(count);
  for (std::uint32_t i = 0; i < count; ++i) order[i] = static_cast<std::uint16_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) { return metBy[a] > metBy[b]; });
  return order;
}

// The 32 sets of one position, over the words its constrained entries lie in.
void AddPosition(const Database& db, const std::vector<Constraint>& constraints, const Candidate& candidate,
                 const std::vector<std::uint32_t>& bitOfEntry, KeyFilter& filter) {
  KeyFilter::Position position;
  position.at = candidate.at;
  position.sets = static_cast<std::uint32_t>(filter.bits.size());
  std::vector<bool> constrained(filter.count);
  for (std::size_t c = candidate.from; c < candidate.to; ++c) {
    const std::uint32_t bit = bitOfEntry[constraints[c].entry];
    constrained[bit] = true;
    position.touched |= std::uint64_t{1} << (bit / 64);
  }
  const auto touched = static_cast<std::uint32_t>(std::popcount(position.touched));
  std::array<std::uint32_t, KeyFilter::kMaxWords> rank{};
  std::uint32_t t = 0;
  for (std::uint64_t m = position.touched; m != 0; m &= m - 1) rank[std::countr_zero(m)] = t++;
  filter.bits.resize(filter.bits.size() + 32 * touched, 0);
  std::uint64_t* const sets = filter.bits.data() + position.sets;
  auto set = [&](unsigned nibble, std::uint32_t bit) {
    sets[nibble * touched + rank[bit / 64]] |= std::uint64_t{1} << (bit % 64);
  };
  // Entries it does not constrain pass whatever the byte.
  for (std::uint32_t bit = 0; bit < filter.count; ++bit)
    if (!constrained[bit] && ((position.touched >> (bit / 64)) & 1))
      for (unsigned nibble = 0; nibble < 32; ++nibble) set(nibble, bit);
  for (std::size_t c = candidate.from; c < candidate.to; ++c) {
    const std::uint32_t bit = bitOfEntry[constraints[c].entry];
    ForEachAccepted(db, constraints[c].element, [&](unsigned b) {
      set(b & 15, bit);
      set(16 + (b >> 4), bit);
    });
  }
  filter.positions.push_back(position);
}

void AddKeyFilter(const Database& db, const AtomEntry* entries, const AtomCheck* checks, std::uint32_t first,
                  std::uint32_t count, std::vector<KeyFilter>& filters) {
  if (count <= kLinearEntries || count > KeyFilter::kMaxWords * 64) return;
  const std::size_t run = LargestEqualRun(entries + first, count);
  if (run <= kLinearEntries) return;
  const std::vector<Constraint> constraints = ConstraintsOf(db, entries + first, checks + first, count);
  const std::vector<Candidate> candidates = CandidatesOf(db, constraints);
  KeyFilter filter;
  filter.first = first;
  filter.count = count;
  filter.words = (count + 63) / 64;
  std::uint32_t toldApart = 0;
  const std::vector<const Candidate*> chosen =
      ChoosePositions(constraints, candidates, count, PositionLimit(count, filter.words), toldApart);
  if (toldApart * 2 < run) return;
  filter.entryOfBit = NumberEntries(constraints, chosen, count);
  std::vector<std::uint32_t> bitOfEntry(count);
  for (std::uint32_t bit = 0; bit < count; ++bit) bitOfEntry[filter.entryOfBit[bit]] = bit;
  for (const Candidate* candidate : chosen) AddPosition(db, constraints, *candidate, bitOfEntry, filter);
  filters.push_back(std::move(filter));
}

template <class Index>
void SortFilters(Index& index) {
  std::sort(index.filters.begin(), index.filters.end(),
            [](const KeyFilter& a, const KeyFilter& b) { return a.first < b.first; });
}

}  // namespace

void BuildKeyFilters(Database& db) {
  for (AtomIndex* index : {&db.strided, &db.stridedWide, &db.wideEvery, &db.runEnds}) {
    index->filters.clear();
    for (const AtomSlot& slot : index->table)
      if (slot.count > kLinearEntries)
        AddKeyFilter(db, index->entries.data(), index->checks.data(), slot.first, slot.count, index->filters);
    SortFilters(*index);
  }
  for (PairIndex* index : {&db.stridedPairs, &db.pairs1, &db.split1}) {
    index->filters.clear();
    if (index->first.empty()) continue;
    for (std::uint32_t key = 0; key < 65536; ++key) {
      const std::uint32_t first = index->first[key], last = index->first[key + 1];
      if (last - first > kLinearEntries)
        AddKeyFilter(db, index->entries.data(), index->checks.data(), first, last - first, index->filters);
    }
  }
}

}  // namespace zq::detail
