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

// One implementation of each window width and stride the scan uses.
struct PrefilterKernels {
  const char* name;
  FindCandidatesFn four4;    // 4-byte windows at stride 4
  FindCandidatesFn eight4;   // 8-byte windows at stride 4
  FindCandidatesFn eight1;   // 8-byte windows at every position
  FindCandidatesFn runEnds;  // 8-byte windows where a run of 7 equal bytes ends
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
// then SSE2), chosen on first use; each measured faster than the one before.
const PrefilterKernels& BestPrefilterKernels();

// Every set this CPU runs, plain C++ first: each must find exactly what the
// plain one finds.
std::span<const PrefilterKernels* const> SupportedPrefilterKernels();

}  // namespace zq::detail
