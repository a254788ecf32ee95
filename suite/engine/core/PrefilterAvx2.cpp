// The prefilter kernels for CPUs with AVX2: eight windows per step, per-lane
// shifts and a hardware gather. Everything defined between the target
// pragmas is compiled for AVX2; the accessor after them is plain, so that
// calling it is safe on any CPU.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "Database.h"
#include "Prefilter.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "PrefilterKernel.h"

namespace zq::detail {
namespace {

struct Avx2 {
  using V = __m256i;
  using Count = __m128i;
  static constexpr unsigned kLanes = 8;
  static V Load(const std::uint8_t* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }
  static V Splat(std::uint32_t c) { return _mm256_set1_epi32(static_cast<int>(c)); }
  static V Mul(V a, std::uint32_t c) { return _mm256_mullo_epi32(a, Splat(c)); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  static Count Shift(unsigned n) { return _mm_cvtsi32_si128(static_cast<int>(n)); }
  static V Srl(V v, Count n) { return _mm256_srl_epi32(v, n); }
  static V Pow2(V k) { return _mm256_sllv_epi32(Splat(1), k); }
  static V Gather(const std::uint32_t* words, V index) {
    // The 32-bit build has too few registers to keep eight extracted
    // indexes: each is taken into one register and its word inserted at
    // once.
    if constexpr (sizeof(void*) == 4) {
      auto half = [words](__m128i at) {
        __m128i v = _mm_cvtsi32_si128(static_cast<int>(words[static_cast<std::uint32_t>(_mm_cvtsi128_si32(at))]));
        v = _mm_insert_epi32(v, static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(at, 1))]), 1);
        v = _mm_insert_epi32(v, static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(at, 2))]), 2);
        return _mm_insert_epi32(v, static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(at, 3))]), 3);
      };
      return _mm256_inserti128_si256(_mm256_castsi128_si256(half(_mm256_castsi256_si128(index))),
                                     half(_mm256_extracti128_si256(index, 1)), 1);
    }
    const __m128i low = _mm256_castsi256_si128(index), high = _mm256_extracti128_si256(index, 1);
    return _mm256_setr_epi32(static_cast<int>(words[static_cast<std::uint32_t>(_mm_cvtsi128_si32(low))]),
                             static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(low, 1))]),
                             static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(low, 2))]),
                             static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(low, 3))]),
                             static_cast<int>(words[static_cast<std::uint32_t>(_mm_cvtsi128_si32(high))]),
                             static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(high, 1))]),
                             static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(high, 2))]),
                             static_cast<int>(words[static_cast<std::uint32_t>(_mm_extract_epi32(high, 3))]));
  }
  static unsigned PassMask(V words, V bits) {
    return static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(words, bits), bits))));
  }
};

// Bit k set when the byte at `at` + k equals the one before it.
inline std::uint32_t SameAsBefore(const std::uint8_t* at) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 1));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, before)));
}

// Bit j set when the window at `ends` - 7 + j is a run end: bytes
// `ends` + j - 7 .. `ends` + j - 1 equal and `ends` + j different, that is
// same-bits j - 6 .. j - 1 set (those below 0 from the block before) and
// bit j clear. The run is doubled in one 64-bit word; the 32-bit build,
// which has no 64-bit shifts in its own registers, does it in a vector
// register's low quadword.
inline std::uint32_t RunEndsAt(std::uint32_t same, std::uint32_t previous) {
  if constexpr (sizeof(std::size_t) == 8) {
    const std::uint64_t bits = std::uint64_t{previous} | std::uint64_t{same} << 32;
    const std::uint64_t two = bits & (bits << 1);
    const std::uint64_t six = two & (two << 2) & (two << 4);
    return static_cast<std::uint32_t>(((six << 1) & ~bits) >> 32);
  } else {
    const __m128i bits =
        _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(previous)), _mm_cvtsi32_si128(static_cast<int>(same)));
    const __m128i two = _mm_and_si128(bits, _mm_slli_epi64(bits, 1));
    const __m128i six = _mm_and_si128(_mm_and_si128(two, _mm_slli_epi64(two, 2)), _mm_slli_epi64(two, 4));
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_andnot_si128(bits, _mm_slli_epi64(six, 1)), 1));
  }
}

// FindRunEnds 32 positions at a time.
[[gnu::noinline]] std::size_t FindRunEndsAvx2(const std::uint8_t* data, std::size_t size, std::size_t first,
                                              std::size_t last, FilterView filter, std::uint32_t* out) {
  if (size < 8) return 0;
  const std::size_t stop = last < size - 7 ? last : size - 7;  // windows that end in the buffer
  // Whole blocks of 32 windows, counted by one offset from `first` (their
  // ends, 7 bytes on, lie in the buffer since `stop` does).
  const std::size_t blocksEnd = stop > first ? (stop - first) / 32 * 32 : 0;
  const std::uint8_t* const base = data + first + 7;  // a window starting at `first` + j ends at `base` + j
  // Bit k: byte k of the block equals byte k - 1; `previous` is the block
  // before's, whose top bits carry runs across the block boundary.
  std::uint32_t previous = 0;
  if (blocksEnd != 0)
    for (std::size_t k = 1; k <= 6; ++k) previous |= std::uint32_t{*(base - k) == *(base - k - 1)} << (32 - k);
  std::size_t count = 0, offset = 0;
  for (; offset < blocksEnd; offset += 32) {
    const std::uint32_t same = SameAsBefore(base + offset);
    std::uint32_t found = RunEndsAt(same, previous);
    previous = same;
    for (; found != 0; found &= found - 1) {
      const std::size_t start = first + offset + static_cast<std::size_t>(__builtin_ctz(found));
      std::uint64_t window;
      __builtin_memcpy(&window, data + start, 8);
      const std::uint32_t hash = WideAtomHash(window);
      if (MayHold(filter, hash, WideFilterBit(hash, filter.wordShift)))
        out[count++] = static_cast<std::uint32_t>(start - first);
    }
  }
  const std::size_t at = first + offset;
  const std::size_t tail = FindRunEnds(data, size, at, last, filter, out + count);
  prefilter::Rebase(out + count, tail, at, first);
  return count + tail;
}

constexpr PrefilterKernels kAvx2 = prefilter::MakeKernels<Avx2, &FindRunEndsAvx2>("avx2");

}  // namespace
}  // namespace zq::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const zq::detail::PrefilterKernels& zq::detail::Avx2PrefilterKernels() { return kAvx2; }
