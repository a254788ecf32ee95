// Fuzzes the library loader with arbitrary bytes. Each input is loaded twice:
// as it is, which mostly exercises the header checks, and with its payload
// size and CRC fields made to fit, so that mutations reach the record
// parser behind the checksum. Whatever loads is scanned with, and a stored
// index that loads must find what the index built on load finds.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_scan.h"
#include "zqengine.h"

namespace {

constexpr std::size_t kHeaderSize = 32;

std::uint32_t Crc32(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const auto part : {first, second})
    for (std::uint8_t b : part) {
      crc ^= b;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  return ~crc;
}

void PutU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::string> Reports(zq::Scanner& scanner, std::span<const std::uint8_t> buffer) {
  std::vector<std::string> names;
  scanner.Scan(buffer, [&](std::string_view name) { names.emplace_back(name); });
  return names;
}

// A stored index that passes the loader's checks finds exactly what the
// index built from the same patterns finds: never a signature less.
void CompareWithRebuilt(std::span<const std::uint8_t> library, const std::shared_ptr<const zq::Database>& stored,
                        std::span<const std::uint8_t> input) {
  if (!zq::GetLibraryInfo(*stored).indexStored) return;
  const auto rebuilt = zq::LoadDatabase(library, nullptr, {.useStoredIndex = false});
  if (!rebuilt) std::abort();
  zq::Scanner a(stored), b(rebuilt);
  for (const auto buffer : {std::span<const std::uint8_t>(zqfuzz::SampleImage()), input})
    if (Reports(a, buffer) != Reports(b, buffer)) std::abort();
}

void LoadAndScan(std::span<const std::uint8_t> library, std::span<const std::uint8_t> input) {
  if (const auto database = zq::LoadDatabase(library)) {
    zqfuzz::ScanAndCheck(database, input, /*namesUnique=*/false);
    CompareWithRebuilt(library, database, input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  LoadAndScan(input, input);
  if (size < kHeaderSize) return 0;
  std::vector<std::uint8_t> fitted(data, data + size);
  PutU32(fitted, 24, static_cast<std::uint32_t>(size - kHeaderSize));
  const std::span<const std::uint8_t> all(fitted);
  PutU32(fitted, 28, Crc32(all.first(28), all.subspan(kHeaderSize)));
  LoadAndScan(fitted, input);
  return 0;
}
