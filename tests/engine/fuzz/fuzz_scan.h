// What both fuzz targets do with a database that loaded: scan a few fixed
// buffers plus the fuzz input itself, and check what the scanner promises
// whatever the signatures are: reports name known signatures, each once.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zqengine.h"

namespace zqfuzz {

// A minimal PE header (so TargetType 1 signatures are live), then bytes that
// repeat with a short period so gaps and wildcards find partial matches.
inline const std::vector<std::uint8_t>& SampleImage() {
  static const std::vector<std::uint8_t> image = [] {
    std::vector<std::uint8_t> bytes(4096);
    std::uint32_t state = 12345;
    for (auto& b : bytes) {
      state = state * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>((state >> 16) % 7 == 0 ? 0 : (state >> 24) & 0x9F);
    }
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[0x3C] = 0x80;
    bytes[0x3D] = bytes[0x3E] = bytes[0x3F] = 0;
    bytes[0x80] = 'P';
    bytes[0x81] = 'E';
    bytes[0x82] = bytes[0x83] = 0;
    return bytes;
  }();
  return image;
}

inline void ScanAndCheck(const std::shared_ptr<const zq::Database>& database,
                         std::span<const std::uint8_t> input) {
  const std::uint32_t signatureCount = zq::GetLibraryInfo(*database).signatureCount;
  zq::Scanner scanner(database);
  const std::span<const std::uint8_t> buffers[] = {SampleImage(), input, {}};
  for (const auto buffer : buffers) {
    std::set<std::string> seen;
    const std::size_t made = scanner.Scan(buffer, [&](std::string_view name) {
      if (name.empty() || !seen.insert(std::string(name)).second) std::abort();
    });
    if (made != seen.size() || made > signatureCount) std::abort();
  }
}

}  // namespace zqfuzz
