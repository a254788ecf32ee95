// SHA-256 (FIPS 180-4), small and portable, for the quarantine index: the
// plug-in records the hash of each quarantined file, restore tools check the
// restored bytes against it. No Windows headers, no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  void Update(std::span<const std::uint8_t> bytes) noexcept;
  void Update(std::string_view text) noexcept;

  // The digest of everything passed to Update; the object is spent afterwards.
  Digest Finish() noexcept;

  // 64 lowercase hexadecimal digits.
  static std::string Hex(const Digest& digest);
  static std::string HexOf(std::string_view text);

 private:
  void Compress() noexcept;

  std::array<std::uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<std::uint8_t, 64> block_{};
  std::size_t blockUsed_ = 0;
  std::uint64_t length_ = 0;
};
