#include "Crc32.h"

#include <emmintrin.h>
#include <smmintrin.h>
#include <wmmintrin.h>

#include <array>

namespace zq::detail {
namespace {

// Eight tables let the loop consume 8 bytes per step ("slicing by 8"): the
// checksum of short pieces, and of everything on a CPU without carry-less
// multiplication.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i)
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

constexpr Tables kTables = MakeTables();

// `crc` is the running register (inverted at the start and the end by the caller).
std::uint32_t TableCrc(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
  while (n >= 8) {
    std::uint32_t lo = crc ^ (p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24);
    std::uint32_t hi = p[4] | p[5] << 8 | p[6] << 16 | std::uint32_t{p[7]} << 24;
    crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
          kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^ kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) crc = kTables[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

#define ZQ_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

ZQ_FOLD_TARGET __m128i Load(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// A lane times `k`: its low half by k's low half, its high half by k's high half.
ZQ_FOLD_TARGET __m128i Fold(__m128i lane, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11));
}

// Folding with carry-less multiplication: four 128-bit lanes are each
// multiplied forward by x^512 (mod P) and the next 64 bytes added, then
// folded into one lane and reduced to 32 bits (Barrett). Several times the
// table's speed, so that checking a large library costs little.
// The constants are the published ones for this polynomial: powers of x
// modulo P for the fold distances, and the Barrett quotient, bit-reflected.
// `n` is a multiple of 16, at least 64.
ZQ_FOLD_TARGET std::uint32_t FoldedCrc(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
  const __m128i by64 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);  // fold 64 bytes ahead
  const __m128i by16 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);  // fold 16 bytes ahead
  __m128i a = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i b = Load(p + 16), c = Load(p + 32), d = Load(p + 48);
  for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
    a = _mm_xor_si128(Fold(a, by64), Load(p));
    b = _mm_xor_si128(Fold(b, by64), Load(p + 16));
    c = _mm_xor_si128(Fold(c, by64), Load(p + 32));
    d = _mm_xor_si128(Fold(d, by64), Load(p + 48));
  }
  a = _mm_xor_si128(Fold(a, by16), b);
  a = _mm_xor_si128(Fold(a, by16), c);
  a = _mm_xor_si128(Fold(a, by16), d);
  for (; n >= 16; p += 16, n -= 16) a = _mm_xor_si128(Fold(a, by16), Load(p));

  // 128 bits to 64, then Barrett reduction to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  a = _mm_xor_si128(_mm_clmulepi64_si128(a, by16, 0x10), _mm_srli_si128(a, 8));
  const __m128i by4 = _mm_set_epi64x(0, 0x0163cd6124);  // fold 4 bytes ahead
  a = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), by4, 0x00), _mm_srli_si128(a, 4));
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);  // floor(x^64 / P), P
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(a, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(a, t), 1));
}

#undef ZQ_FOLD_TARGET

bool CanFold() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// Asked once, at load, rather than in a function-local static: that static's
// guard lock, in the Windows DLL's static runtime, allocates memory that no
// unload of the DLL frees.
const bool kCanFold = CanFold();

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  crc = ~crc;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (kCanFold && n >= 64) {
    const std::size_t folded = n & ~std::size_t{15};
    crc = FoldedCrc(p, folded, crc);
    p += folded;
    n -= folded;
  }
  return ~TableCrc(p, n, crc);
}

}  // namespace zq::detail
