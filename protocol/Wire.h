// The codec's byte-level helpers, shared by its two source files only.
#pragma once

#include <CompanionProtocol.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zqcompanion::wire {

// Low byte first; every Put here is little-endian, so Put32 of 0x11223344 appends 44 33 22 11.
inline void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
// Low 32 bits first, then high, the order Reader::Get64 reads.
inline void Put64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  Put32(out, static_cast<std::uint32_t>(value));
  Put32(out, static_cast<std::uint32_t>(value >> 32));
}
// A count of UTF-16 code units, then the units.
inline void PutText(std::vector<std::uint8_t>& out, const std::wstring& text) {
  // The count is in code units, not bytes; each wchar_t is cut to 16 bits.
  Put32(out, static_cast<std::uint32_t>(text.size()));
  for (wchar_t unit : text) Put16(out, static_cast<std::uint16_t>(unit));
}

// Reads little-endian fields from a span; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  std::size_t Left() const noexcept { return bytes_.size() - offset_; }
  bool Get16(std::uint16_t& value) noexcept {
    if (Left() < 2) return false;
    value = static_cast<std::uint16_t>(bytes_[offset_] | bytes_[offset_ + 1] << 8);
    offset_ += 2;
    return true;
  }
  bool Get32(std::uint32_t& value) noexcept {
    if (Left() < 4) return false;
    value = 0;
    // Builds the value from the last of the four bytes down, so the first byte lands lowest.
    for (int i = 3; i >= 0; --i) value = value << 8 | bytes_[offset_ + static_cast<std::size_t>(i)];
    offset_ += 4;
    return true;
  }
  bool Get64(std::uint64_t& value) noexcept {
    std::uint32_t low = 0, high = 0;
    // Left() is tested first, so a short span fails without consuming the low half.
    if (Left() < 8 || !Get32(low) || !Get32(high)) return false;
    value = static_cast<std::uint64_t>(high) << 32 | low;
    return true;
  }
  // `units` UTF-16 code units into `text`; may throw std::bad_alloc.
  bool GetText(std::uint32_t units, std::wstring& text) {
    // Tested before the resize, so a count the span cannot hold allocates nothing.
    if (Left() / 2 < units) return false;
    text.resize(units);
    for (std::uint32_t i = 0; i < units; ++i) {
      std::uint16_t unit = 0;
      // Cannot fail after the test above.
      Get16(unit);
      text[i] = static_cast<wchar_t>(unit);
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

// Accepts every raw value from zero up to TooLarge's value.
inline bool KnownStatus(std::uint32_t status) noexcept {
  return status <= static_cast<std::uint32_t>(Status::TooLarge);
}

}  // namespace zqcompanion::wire
