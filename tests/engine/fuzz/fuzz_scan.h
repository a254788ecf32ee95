// What both fuzz targets do with a database that loaded: scan a few fixed
// buffers plus the fuzz input itself, and check what the scanner promises
// whatever the signatures are: at most one report per signature, none
// nameless. Names are unique only where the compiler made the library: the
// library format itself does not forbid two signatures sharing a name.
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

inline void ScanAndCheck(const std::shared_ptr<const zq::Database>& database, std::span<const std::uint8_t> input,
                         bool namesUnique) {
  const std::uint32_t signatureCount = zq::GetLibraryInfo(*database).signatureCount;
  zq::Scanner scanner(database);
  const std::span<const std::uint8_t> buffers[] = {SampleImage(), input, {}};
  for (const auto buffer : buffers) {
    std::set<std::string> seen;
    std::size_t calls = 0;
    const std::size_t made = scanner.Scan(buffer, [&](std::string_view name) {
      ++calls;
      const bool repeated = !seen.insert(std::string(name)).second;
      if (name.empty() || (repeated && namesUnique)) std::abort();
    });
    if (made != calls || made > signatureCount) std::abort();
  }
}

}  // namespace zqfuzz
