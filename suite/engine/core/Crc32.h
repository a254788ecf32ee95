// CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320), the checksum of the
// signature library format.
#pragma once

#include <cstdint>
#include <span>

namespace zq::detail {

// Continues a CRC: start with crc = 0 and feed the pieces in order.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace zq::detail
