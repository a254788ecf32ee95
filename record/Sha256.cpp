/*
 * Computes a SHA-256 digest over input fed in pieces. Update copies bytes into the 64-byte block_
 * and calls Compress each time the block fills, counting the total in length_. Finish pads the
 * last block with 0x80, zeros and the bit length, compresses once or twice, and writes the eight
 * state words out big-endian. Compress expands one block into 64 words and runs 64 rounds whose
 * results are added into state_. Finish must come last, because it overwrites the buffer and
 * state.
 */
#include "record/Sha256.h"

namespace {

// Rotates right by n; n must stay within 1..31, since a shift by 32 is undefined, and every call
// here uses 2 to 25.
constexpr std::uint32_t Rotate(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

void Sha256::Update(std::span<const std::uint8_t> bytes) noexcept {
  for (std::uint8_t byte : bytes) {
    // The block is compressed as soon as it fills, so blockUsed_ is always below 64 between calls.
    block_[blockUsed_++] = byte;
    if (blockUsed_ == block_.size()) {
      Compress();
      blockUsed_ = 0;
    }
  }
  // Counts bytes, not bits: for "abc" length_ becomes 3, and Finish turns that into 24.
  length_ += bytes.size();
}

void Sha256::Update(std::string_view text) noexcept {
  Update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256::Digest Sha256::Finish() noexcept {
  const std::uint64_t bits = length_ * 8;
  block_[blockUsed_++] = 0x80;
  // More than 56 bytes in use leaves no room for the 8-byte length. For example, 60 data bytes put
  // the marker at byte 60, so the block is zero-filled and compressed, and a fresh block of 56
  // zeros takes the length. With 55 data bytes, the marker ends at 56 and everything fits in one
  // block.
  if (blockUsed_ > 56) {
    while (blockUsed_ < 64) block_[blockUsed_++] = 0;
    Compress();
    blockUsed_ = 0;
  }
  while (blockUsed_ < 56) block_[blockUsed_++] = 0;
  // The bit count goes most significant byte first into bytes 56 to 63.
  for (int i = 7; i >= 0; --i) block_[blockUsed_++] = static_cast<std::uint8_t>(bits >> (i * 8));
  Compress();
  Digest digest{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Each word goes out big-endian: j = 0 takes bits 31..24.
    for (std::size_t j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

std::string Sha256::Hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : digest) {
    // The high nibble comes first, so the byte 0x3f becomes "3f".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string Sha256::HexOf(std::string_view text) {
  Sha256 hash;
  hash.Update(text);
  return Hex(hash.Finish());
}

void Sha256::Compress() noexcept {
  std::uint32_t w[64];
  for (std::size_t i = 0; i < 16; ++i) {
    // Four block bytes make one big-endian word.
    w[i] = std::uint32_t{block_[i * 4]} << 24 | std::uint32_t{block_[i * 4 + 1]} << 16 |
           std::uint32_t{block_[i * 4 + 2]} << 8 | std::uint32_t{block_[i * 4 + 3]};
  }
  for (std::size_t i = 16; i < 64; ++i) {
    const std::uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    // All sums wrap modulo 2^32 because the words are unsigned.
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t t1 =
        h + (Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25)) + ((e & f) ^ (~e & g)) + kRoundConstants[i] + w[i];
    const std::uint32_t t2 = (Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adds the rounds' result into the running state, so each block builds on every earlier one.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}
