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

// FindPairKeysFn. A branch per test rather than a branch-free append,
// which would chain every test to the load of the one before through the
// count; few values live in the loop, so that all stay in registers on the
// 32-bit build. One 16-bit load per adjacent pair: GCC makes two byte loads
// of the shifted form.
template <unsigned Stride, unsigned Second>
std::size_t FindPairKeys(const std::uint8_t* keys, const std::uint8_t* first, const std::uint8_t* last,
                         std::uint32_t* out) {
  auto key = [](const std::uint8_t* at) -> std::uint32_t {
    if constexpr (Second == 1) {
      std::uint16_t adjacent;
      __builtin_memcpy(&adjacent, at, 2);
      return adjacent;
    } else {
      return at[0] | std::uint32_t{at[Second]} << 8;
    }
  };
  std::size_t count = 0;
  const std::uint8_t* at = first;
  auto test = [&](const std::uint8_t* p) {
    if (keys[key(p)] != 0) [[unlikely]]
      out[count++] = static_cast<std::uint32_t>(p - first);
  };
  for (; last - at >= static_cast<std::ptrdiff_t>(4 * Stride); at += 4 * Stride) {
    test(at);
    test(at + Stride);
    test(at + 2 * Stride);
    test(at + 3 * Stride);
  }
  for (; at < last; at += Stride) test(at);
  return count;
}

// Shifts `count` offsets found from `start` to offsets from `first`.
inline void Rebase(std::uint32_t* found, std::size_t count, std::size_t start, std::size_t first) {
  for (std::size_t k = 0; k < count; ++k) found[k] += static_cast<std::uint32_t>(start - first);
}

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
[[gnu::noinline]] std::size_t FindCandidates(const std::uint8_t* data, std::size_t size, std::size_t first,
                                             std::size_t last, FilterView filter, std::uint32_t* out) {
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
  Rebase(out + count, tail, at, first);
  return count + tail;
}

// FindWithPairsFn over blocks holding whole vectors of windows and a whole
// number of pair strides; the rest of either is left to the plain loops.
template <class Isa, unsigned PairStride>
[[gnu::noinline]] std::size_t FindWithPairs(const std::uint8_t* data, std::size_t size, std::size_t first,
                                            std::size_t last, FilterView filter, std::uint32_t* out, PairSweep& pairs) {
  constexpr std::size_t kVector = 4 * Isa::kLanes;  // bytes of windows per vector
  constexpr std::size_t kVectors = PairStride == 3 ? 3 : 1;
  constexpr std::size_t kBlock = kVectors * kVector;  // a multiple of 4 and of PairStride
  const auto wordShift = Isa::Shift(filter.wordShift);
  const auto bitShift = Isa::Shift(0);
  // Locals, so that the stores of found positions cannot be taken to change
  // them: the 32-bit build would read them again at every test.
  const std::uint8_t* const keys = pairs.keys;
  std::uint32_t* const pairOut = pairs.out;
  std::size_t stop = last < pairs.last ? last : pairs.last;  // whole blocks below this
  if (size < stop) stop = size;
  // One induction variable, the offset from `first`, bounded by a count
  // worked out once: the 32-bit build has no register to spare for more.
  const std::uint8_t* const base = data + first;
  const std::size_t blocksEnd = stop > first ? (stop - first) / kBlock * kBlock : 0;
  std::size_t count = 0, found = pairs.count, offset = 0;
  for (; offset < blocksEnd; offset += kBlock) {
    const std::uint8_t* const block = base + offset;
    unsigned lanes[kVectors];
    unsigned any = 0;
    for (std::size_t v = 0; v < kVectors; ++v) {
      lanes[v] = PassingLanes<Isa, 4>(block + v * kVector, filter.words, wordShift, bitShift);
      any |= lanes[v];
    }
    // Unrolled whole: the tests then interleave with the window loads.
#pragma GCC unroll 32
    for (std::size_t k = 0; k < kBlock; k += PairStride) {
      std::uint16_t key;
      __builtin_memcpy(&key, block + k, 2);
      if (keys[key] != 0) [[unlikely]]
        pairOut[found++] = static_cast<std::uint32_t>(offset + k);
    }
    if (any == 0) [[likely]]
      continue;
    for (std::size_t v = 0; v < kVectors; ++v)
      for (unsigned lane = 0; lane < Isa::kLanes; ++lane)
        if ((lanes[v] >> lane) & 1) out[count++] = static_cast<std::uint32_t>(offset + v * kVector + 4 * lane);
  }
  const std::size_t at = first + offset;
  const std::size_t tail = PlainFindCandidates(4, 4)(data, size, at, last, filter, out + count);
  Rebase(out + count, tail, at, first);
  if (at < pairs.last) {
    const std::size_t more = FindPairKeys<PairStride, 1>(pairs.keys, data + at, data + pairs.last, pairs.out + found);
    Rebase(pairs.out + found, more, at, first);
    found += more;
  }
  pairs.count = found;
  return count + tail;
}

// Internal linkage, as above: an entry of a kernel defined elsewhere (the
// plain run-end finder) is compiled in every file that includes this.
namespace {

// The way into a kernel from other files. The 32-bit Windows stack is only
// 4-byte aligned, and GCC realigns it in every function that holds a vector,
// which costs the frame register, one of the seven the kernels have. The
// 32-bit build compiles the files of the AVX2 and SSE4.1 sets assuming an
// aligned stack; these entries, the only functions other files reach in
// them, realign it once per call and leave the kernel every register.
#if defined(__i386__)
#define ZQ_REALIGNS_STACK gnu::force_align_arg_pointer,
#else
#define ZQ_REALIGNS_STACK
#endif
template <FindCandidatesFn Kernel>
[[ZQ_REALIGNS_STACK gnu::noinline]] std::size_t Entry(const std::uint8_t* data, std::size_t size, std::size_t first,
                                                      std::size_t last, FilterView filter, std::uint32_t* out) {
  return Kernel(data, size, first, last, filter, out);
}
template <FindWithPairsFn Kernel>
[[ZQ_REALIGNS_STACK gnu::noinline]] std::size_t Entry(const std::uint8_t* data, std::size_t size, std::size_t first,
                                                      std::size_t last, FilterView filter, std::uint32_t* out,
                                                      PairSweep& pairs) {
  return Kernel(data, size, first, last, filter, out, pairs);
}
#undef ZQ_REALIGNS_STACK

template <class Isa, FindCandidatesFn RunEnds = &FindRunEnds>
constexpr PrefilterKernels MakeKernels(const char* name) {
  return {name,
          &Entry<&FindCandidates<Isa, 4, 4>>,
          &Entry<&FindCandidates<Isa, 8, 4>>,
          &Entry<&FindCandidates<Isa, 8, 1>>,
          &Entry<RunEnds>,
          {&Entry<&FindWithPairs<Isa, 2>>, &Entry<&FindWithPairs<Isa, 3>>, &Entry<&FindWithPairs<Isa, 4>>}};
}

}  // namespace

}  // namespace zq::detail::prefilter

#endif  // ZQ_ENGINE_PREFILTER_KERNEL_H
