// The first stage of a scan: finding the buffer positions whose window
// passes a hashed filter. It reads every byte of every buffer, so it has
// SIMD versions, one of which is chosen once from what the CPU reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zq::detail {

// Multipliers of the window hashes (AtomHash, WideAtomHash) and of the
// second mix that picks a 4-byte window's two filter bits (BloomBits).
inline constexpr std::uint32_t kAtomHashMultiplier = 0x9E3779B1u;
inline constexpr std::uint32_t kWideHashMultiplier = 0x85EBCA77u;
inline constexpr std::uint32_t kBloomMultiplier = 0xC2B2AE3Du;

// A hashed filter as the scan reads it: `words` indexed by the window's
// hash >> wordShift.
struct FilterView {
  const std::uint32_t* words = nullptr;
  unsigned wordShift = 32;
};

// Writes to `out`, in increasing order, every position p of
// [first, last) with (p - first) % stride == 0 and p + width <= size whose
// window data[p, p + width) may be in `filter`, as p - first; returns how
// many. 4-byte windows are tested against two filter bits (AtomIndex with
// width 4), 8-byte ones against one. `out` has room for
// (last - first) / stride + 1 entries.
using FindCandidatesFn = std::size_t (*)(const std::uint8_t* data, std::size_t size, std::size_t first,
                                         std::size_t last, FilterView filter, std::uint32_t* out);

// Writes to `out`, in increasing order, every position p of [first, last)
// with (p - first) % stride == 0 whose pair key, p[0] | p[second] << 8, is
// set in `keys` (a byte per key, nonzero when set), as p - first; returns
// how many. The caller keeps p + second inside the buffer; `out` has room
// for (last - first) / stride + 1 entries.
using FindPairKeysFn = std::size_t (*)(const std::uint8_t* keys, const std::uint8_t* first, const std::uint8_t* last,
                                       std::uint32_t* out);

// The plain version of the strides and distances the scan uses: (2, 1),
// (3, 1), (4, 1), (1, 1) and (1, 2).
FindPairKeysFn PlainFindPairKeys(unsigned stride, unsigned second);

// The pair positions a combined sweep finds alongside the 4-byte windows:
// keys as for FindPairKeysFn, positions below `last` (where the keys' second
// bytes still lie in the buffer), found into `out` and counted in `count`,
// as offsets from the sweep's `first`.
struct PairSweep {
  const std::uint8_t* keys = nullptr;
  std::size_t last = 0;
  std::uint32_t* out = nullptr;
  std::size_t count = 0;
};

// The 4-byte windows at stride 4 of FindCandidatesFn and the adjacent pairs
// at every pair stride-th position of [first, pairs.last) in one loop:
// the window loop waits on its filter loads and the pair loop on its byte
// map, and together they keep more loads in flight.
using FindWithPairsFn = std::size_t (*)(const std::uint8_t* data, std::size_t size, std::size_t first, std::size_t last,
                                        FilterView filter, std::uint32_t* out, PairSweep& pairs);

// One implementation of each window width and stride the scan uses.
struct PrefilterKernels {
  const char* name;
  FindCandidatesFn four4;    // 4-byte windows at stride 4
  FindCandidatesFn eight4;   // 8-byte windows at stride 4
  FindCandidatesFn eight1;   // 8-byte windows at every position
  FindCandidatesFn runEnds;  // 8-byte windows where a run of 7 equal bytes ends
  // four4 with the pairs at a stride of 2, 3 and 4 (kMinPairStride on)
  FindWithPairsFn fourWithPairs[3];
};

// True when the 8 bytes at `at` are 7 equal bytes and a different one: the
// only windows FindRunEnds tests (and the stored index accepts for it).
bool IsRunEnd(const std::uint8_t* at);

// Like FindCandidatesFn for 8-byte windows at every position, but only
// those made of 7 equal bytes and a different eighth are tested: the ends of
// runs, which are few in any data. The SSE2 version, in every set but AVX2's.
std::size_t FindRunEnds(const std::uint8_t* data, std::size_t size, std::size_t first, std::size_t last,
                        FilterView filter, std::uint32_t* out);

// The plain C++ version of one width (4 or 8) and stride (4 or 1).
FindCandidatesFn PlainFindCandidates(unsigned width, unsigned stride);

// The sets of the instruction sets beyond SSE2, each compiled for its
// instruction set: call only when the CPU reports it.
const PrefilterKernels& Sse41PrefilterKernels();
const PrefilterKernels& Avx2PrefilterKernels();

// The set of the widest instruction set this CPU runs (AVX2, then SSE4.1,
// then SSE2), chosen when the engine is loaded; each measured faster than the
// one before.
const PrefilterKernels& BestPrefilterKernels();

// Every set this CPU runs, plain C++ first: each must find exactly what the
// plain one finds.
std::span<const PrefilterKernels* const> SupportedPrefilterKernels();

}  // namespace zq::detail
