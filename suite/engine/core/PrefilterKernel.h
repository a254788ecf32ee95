// The vector loop of the prefilter, written once over an instruction-set
// policy (Isa) and compiled in one file per instruction set, each of which
// includes this after its intrinsics and inside its target region. It
// includes nothing itself, so that no shared inline function is compiled
// for an instruction set the CPU may lack.
//
// Isa provides kLanes (32-bit lanes per vector), a vector type V and:
//   Load(p), Mul(v, c), Xor(a, b), And(a, b), Splat(c), Srl(v, count),
//   Shift(n) (a shift count), Pow2(v) (1 << lane), Gather(words, index),
//   PassMask(words, bits) (bit k set when lane k's word holds all its bits).
#ifndef ZQ_ENGINE_PREFILTER_KERNEL_H
#define ZQ_ENGINE_PREFILTER_KERNEL_H

namespace zq::detail::prefilter {

// Internal linkage: each file compiles these for its own instruction set,
// and no linker may swap one file's copy for another's.
namespace {

// The 128-bit operations SSE2 has, shared by the SSE2 and SSE4.1 sets; the
// files that include this have included the SSE2 intrinsics before.
struct Sse2Common {
  using V = __m128i;
  using Count = __m128i;
  static constexpr unsigned kLanes = 4;
  static V Load(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
  static V Splat(std::uint32_t c) { return _mm_set1_epi32(static_cast<int>(c)); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Or(V a, V b) { return _mm_or_si128(a, b); }
  static Count Shift(unsigned n) { return _mm_cvtsi32_si128(static_cast<int>(n)); }
  static V Srl(V v, Count n) { return _mm_srl_epi32(v, n); }
  // 1 << k from the exponent of a float; 2^31 converts to 0x80000000.
  static V Pow2(V k) { return _mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(k, Splat(127)), 23))); }
  static unsigned PassMask(V words, V bits) {
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(words, bits), bits))));
  }
};

}  // namespace

// The lanes of the windows at `at`, `at` + 4, ... that pass the filter.
template <class Isa, unsigned Width>
inline unsigned PassingLanes(const std::uint8_t* at, const std::uint32_t* words, typename Isa::Count wordShift,
                             typename Isa::Count bitShift) {
  using V = typename Isa::V;
  if constexpr (Width == 4) {
    const V hash = Isa::Mul(Isa::Load(at), kAtomHashMultiplier);
    const V mixed = Isa::Mul(hash, kBloomMultiplier);
    const V bits = Isa::Or(Isa::Pow2(Isa::Srl(mixed, Isa::Shift(27))),
                           Isa::Pow2(Isa::And(Isa::Srl(mixed, Isa::Shift(22)), Isa::Splat(31))));
    return Isa::PassMask(Isa::Gather(words, Isa::Srl(hash, wordShift)), bits);
  } else {
    const V hash =
        Isa::Xor(Isa::Mul(Isa::Load(at), kAtomHashMultiplier), Isa::Mul(Isa::Load(at + 4), kWideHashMultiplier));
    const V bits = Isa::Pow2(Isa::And(Isa::Srl(hash, bitShift), Isa::Splat(31)));
    return Isa::PassMask(Isa::Gather(words, Isa::Srl(hash, wordShift)), bits);
  }
}

// FindCandidatesFn over whole vectors of windows; the last few positions
// are left to the plain version.
template <class Isa, unsigned Width, unsigned Stride>
std::size_t FindCandidates(const std::uint8_t* data, std::size_t size, std::size_t first, std::size_t last,
                           FilterView filter, std::uint32_t* out) {
  constexpr std::size_t kBlock = 4 * Isa::kLanes;  // bytes of buffer per step
  constexpr unsigned kPhases = 4 / Stride;         // vectors of windows per step, `Stride` bytes apart
  // A step loads whole vectors: kBlock bytes from each phase's start, and
  // for 8-byte windows kBlock more from 4 bytes on.
  constexpr std::size_t kReach = (kPhases - 1) * Stride + kBlock + (Width == 8 ? 4 : 0);
  const auto wordShift = Isa::Shift(filter.wordShift);
  const auto bitShift = Isa::Shift(Width == 4 ? 0 : filter.wordShift - 5);
  std::size_t count = 0, at = first;
  for (; at < last && last - at >= kBlock && at <= size && size - at >= kReach; at += kBlock) {
    unsigned lanes[kPhases];
    unsigned any = 0;
    for (unsigned phase = 0; phase < kPhases; ++phase) {
      lanes[phase] = PassingLanes<Isa, Width>(data + at + phase * Stride, filter.words, wordShift, bitShift);
      any |= lanes[phase];
    }
    if (any == 0) [[likely]]
      continue;
    for (unsigned lane = 0; lane < Isa::kLanes; ++lane)
      for (unsigned phase = 0; phase < kPhases; ++phase)
        if ((lanes[phase] >> lane) & 1)
          out[count++] = static_cast<std::uint32_t>(at - first + 4 * lane + phase * Stride);
  }
  const std::size_t tail = PlainFindCandidates(Width, Stride)(data, size, at, last, filter, out + count);
  for (std::size_t k = count; k < count + tail; ++k) out[k] += static_cast<std::uint32_t>(at - first);
  return count + tail;
}

template <class Isa>
constexpr PrefilterKernels MakeKernels(const char* name, FindCandidatesFn runEnds = &FindRunEnds) {
  return {name, &FindCandidates<Isa, 4, 4>, &FindCandidates<Isa, 8, 4>, &FindCandidates<Isa, 8, 1>, runEnds};
}

}  // namespace zq::detail::prefilter

#endif  // ZQ_ENGINE_PREFILTER_KERNEL_H
