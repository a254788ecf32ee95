// The plain and SSE2 prefilter kernels, and the choice among all of them.
// SSE2 is the baseline of both builds; SSE4.1 and AVX2 are in their own
// files, compiled for those instruction sets and called only when cpuid
// reports them.
#include "Prefilter.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "Database.h"

namespace zq::detail {
namespace {

template <unsigned Width>
bool WindowPasses(const std::uint8_t* at, FilterView filter) {
  if constexpr (Width == 4) {
    std::uint32_t window;
    std::memcpy(&window, at, 4);
    const std::uint32_t hash = AtomHash(window);
    return MayHold(filter, hash, BloomBits(hash));
  } else {
    std::uint64_t window;
    std::memcpy(&window, at, 8);
    const std::uint32_t hash = WideAtomHash(window);
    return MayHold(filter, hash, WideFilterBit(hash, filter.wordShift));
  }
}

template <unsigned Width, unsigned Stride>
std::size_t FindPlain(const std::uint8_t* data, std::size_t size, std::size_t first, std::size_t last,
                      FilterView filter, std::uint32_t* out) {
  std::size_t count = 0;
  if (size < Width) return 0;
  for (std::size_t at = first; at < last && at <= size - Width; at += Stride)
    if (WindowPasses<Width>(data + at, filter)) out[count++] = static_cast<std::uint32_t>(at - first);
  return count;
}

}  // namespace

FindCandidatesFn PlainFindCandidates(unsigned width, unsigned stride) {
  if (width == 4) return &FindPlain<4, 4>;
  return stride == 4 ? &FindPlain<8, 4> : &FindPlain<8, 1>;
}

}  // namespace zq::detail

#include "PrefilterKernel.h"

namespace zq::detail {
namespace {

// SSE2 has no 32-bit multiply keeping the low halves and no gather: the
// multiply is made of two 32x32->64 ones, and the words are loaded one by one.
struct Sse2 : prefilter::Sse2Common {
  static V Mul(V a, std::uint32_t c) {
    const V factor = Splat(c);
    const V even = _mm_mul_epu32(a, factor);
    const V odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), factor);
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
  }
  static V Gather(const std::uint32_t* words, V index) {
    alignas(16) std::uint32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
    return _mm_setr_epi32(static_cast<int>(words[at[0]]), static_cast<int>(words[at[1]]),
                          static_cast<int>(words[at[2]]), static_cast<int>(words[at[3]]));
  }
};

// The windows and the pairs, each in its own plain loop.
template <unsigned PairStride>
std::size_t FindPlainWithPairs(const std::uint8_t* data, std::size_t size, std::size_t first, std::size_t last,
                               FilterView filter, std::uint32_t* out, PairSweep& pairs) {
  if (first < pairs.last)
    pairs.count +=
        prefilter::FindPairKeys<PairStride, 1>(pairs.keys, data + first, data + pairs.last, pairs.out + pairs.count);
  return FindPlain<4, 4>(data, size, first, last, filter, out);
}

constexpr PrefilterKernels kPlain{
    "plain",          &FindPlain<4, 4>, &FindPlain<8, 4>,
    &FindPlain<8, 1>, &FindRunEnds,     {&FindPlainWithPairs<2>, &FindPlainWithPairs<3>, &FindPlainWithPairs<4>}};
constexpr PrefilterKernels kSse2 = prefilter::MakeKernels<Sse2>("sse2");

struct Supported {
  std::array<const PrefilterKernels*, 4> sets{};
  std::size_t count = 0;
};

Supported FindSupported() {
  Supported supported;
  supported.sets[supported.count++] = &kPlain;
  supported.sets[supported.count++] = &kSse2;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.1")) supported.sets[supported.count++] = &Sse41PrefilterKernels();
  if (__builtin_cpu_supports("avx2")) supported.sets[supported.count++] = &Avx2PrefilterKernels();
  return supported;
}

// Found once, at load, rather than in a function-local static: that static's
// guard lock, in the Windows DLL's static runtime, allocates memory that no
// unload of the DLL frees. The kernel sets it points to are constants.
const Supported kSupportedSets = FindSupported();

const Supported& SupportedSets() { return kSupportedSets; }

}  // namespace

std::span<const PrefilterKernels* const> SupportedPrefilterKernels() {
  const Supported& supported = SupportedSets();
  return {supported.sets.data(), supported.count};
}

FindPairKeysFn PlainFindPairKeys(unsigned stride, unsigned second) {
  if (second == 2) return &prefilter::FindPairKeys<1, 2>;
  switch (stride) {
    case 1:
      return &prefilter::FindPairKeys<1, 1>;
    case 2:
      return &prefilter::FindPairKeys<2, 1>;
    case 3:
      return &prefilter::FindPairKeys<3, 1>;
    default:
      return &prefilter::FindPairKeys<4, 1>;
  }
}

const PrefilterKernels& BestPrefilterKernels() {
  const Supported& supported = SupportedSets();
  return *supported.sets[supported.count - 1];
}

}  // namespace zq::detail

namespace zq::detail {

bool IsRunEnd(const std::uint8_t* at) {
  for (unsigned k = 1; k < 7; ++k)
    if (at[k] != at[0]) return false;
  return at[7] != at[0];
}

namespace {

// Bit k of `same`: byte k equals byte k - 1. Bit k of the result: bytes
// k - 7 .. k - 1 are equal and byte k differs, i.e. a run end at k.
std::uint32_t RunEndBits(std::uint32_t same) {
  const std::uint32_t two = same & (same << 1);  // bytes k - 2 .. k equal
  const std::uint32_t four = two & (two << 2);   // k - 4 .. k
  const std::uint32_t six = four & (two << 4);   // k - 6 .. k
  return (six << 1) & ~same;
}

}  // namespace

std::size_t FindRunEnds(const std::uint8_t* data, std::size_t size, std::size_t first, std::size_t last,
                        FilterView filter, std::uint32_t* out) {
  std::size_t count = 0;
  auto test = [&](std::size_t at) {
    if (WindowPasses<8>(data + at, filter)) out[count++] = static_cast<std::uint32_t>(at - first);
  };
  if (size < 8) return 0;
  last = std::min(last, size - 7);  // windows start before last and end in the buffer
  std::size_t at = first;
  // Blocks of 16 run-end positions (the window's last byte) at once: a
  // window starting at `at` + j ends at `at` + 7 + j.
  std::uint32_t previous = 0;  // same-bits of the block before, in bits 16..31 after the shift below
  bool havePrevious = false;
  for (; at < last && last - at >= 16 && size - (at + 7) >= 16; at += 16) {
    const std::uint8_t* ends = data + at + 7;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ends));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ends - 1));
    const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, before)));
    if (!havePrevious) {
      // The 6 same-bits before this block, from the bytes themselves.
      previous = 0;
      for (std::size_t k = 1; k <= 6; ++k) previous |= std::uint32_t{*(ends - k) == *(ends - k - 1)} << (16 - k);
      havePrevious = true;
    }
    std::uint32_t found = RunEndBits(previous | same << 16) >> 16;
    previous = same;
    while (found != 0) {
      test(at + static_cast<std::size_t>(std::countr_zero(found)));
      found &= found - 1;
    }
  }
  for (; at < last; ++at)
    if (IsRunEnd(data + at)) test(at);
  return count;
}

}  // namespace zq::detail
