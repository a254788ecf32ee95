// The prefilter kernels for CPUs with SSE4.1: a real 32-bit multiply and
// lane inserts. Everything defined between the target pragmas is compiled
// for SSE4.1; the accessor after them is plain, so that calling it is safe
// on any CPU.
#include <smmintrin.h>

#include <cstddef>
#include <cstdint>

#include "Prefilter.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse4.1"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.1")
#endif

#include "PrefilterKernel.h"

namespace zq::detail {
namespace {

struct Sse41 {
  using V = __m128i;
  using Count = __m128i;
  static constexpr unsigned kLanes = 4;
  static V Load(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
  static V Splat(std::uint32_t c) { return _mm_set1_epi32(static_cast<int>(c)); }
  static V Mul(V a, std::uint32_t c) { return _mm_mullo_epi32(a, Splat(c)); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Or(V a, V b) { return _mm_or_si128(a, b); }
  static Count Shift(unsigned n) { return _mm_cvtsi32_si128(static_cast<int>(n)); }
  static V Srl(V v, Count n) { return _mm_srl_epi32(v, n); }
  // 1 << k from the exponent of a float; 2^31 converts to 0x80000000.
  static V Pow2(V k) { return _mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(k, Splat(127)), 23))); }
  static V Gather(const std::uint32_t* words, V index) {
    V gathered = _mm_cvtsi32_si128(static_cast<int>(words[static_cast<std::uint32_t>(_mm_cvtsi128_si32(index))]));
    gathered =
        _mm_insert_epi32(gathered, static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(index, 1))]), 1);
    gathered =
        _mm_insert_epi32(gathered, static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(index, 2))]), 2);
    return _mm_insert_epi32(gathered, static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(index, 3))]),
                            3);
  }
  static unsigned PassMask(V words, V bits) {
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(words, bits), bits))));
  }
};

constexpr PrefilterKernels kSse41 = prefilter::MakeKernels<Sse41>("sse4.1");

}  // namespace
}  // namespace zq::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const zq::detail::PrefilterKernels& zq::detail::Sse41PrefilterKernels() { return kSse41; }
