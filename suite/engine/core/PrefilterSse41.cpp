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

struct Sse41 : prefilter::Sse2Common {
  static V Mul(V a, std::uint32_t c) { return _mm_mullo_epi32(a, Splat(c)); }
  static V Gather(const std::uint32_t* words, V index) {
    V gathered = _mm_cvtsi32_si128(static_cast<int>(words[static_cast<std::uint32_t>(_mm_cvtsi128_si32(index))]));
    gathered =
        _mm_insert_epi32(gathered, static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(index, 1))]), 1);
    gathered =
        _mm_insert_epi32(gathered, static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(index, 2))]), 2);
    return _mm_insert_epi32(gathered, static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(index, 3))]),
                            3);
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
