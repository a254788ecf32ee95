/*
 * Finds, reads and inspects the PE images that the differential test scans. PeImageFolder and
 * ListPeImages pick the files, ReadWholeFile loads one, and HasPeHeaders and CodeSectionBytes
 * parse the loaded bytes. Every header field is read with ReadU32 or ReadU16 only after HasRoom
 * has confirmed the bytes lie inside the span. A truncated or corrupted image therefore yields
 * false or an empty span rather than a read past its end.
 */
#include "pe_corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zqtest {
namespace {

std::uint32_t ReadU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

std::uint16_t ReadU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// Written as size <= bytes.size() - offset so that offset + size cannot overflow; for example
// offset = size - 2 and size 4 leaves 2 < 4, so it is false.
bool HasRoom(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint64_t size) {
  return offset <= bytes.size() && size <= bytes.size() - offset;
}

}  // namespace

std::string PeImageFolder() {
  // An empty value counts as unset.
  if (const char* folder = std::getenv("ZQ_PE_DIR"); folder != nullptr && *folder != '\0') return folder;
  return "/usr/lib/i386-linux-gnu/wine/i386-windows";
}

std::vector<std::string> ListPeImages(const std::string& folder, std::size_t minSize, std::size_t maxSize) {
  std::vector<std::string> paths;
  std::error_code error;
  // With the error_code overloads, a missing folder or unreadable entry gives fewer paths instead
  // of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error) || entry.path().extension() != ".dll") continue;
    const auto size = entry.file_size(error);
    if (!error && size >= minSize && size <= maxSize) paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  std::ifstream file(path, std::ios::binary);
  // An empty file and an unreadable one both come back empty.
  if (error || !file) return {};
  std::vector<std::uint8_t> bytes(size);
  if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return {};
  return bytes;
}

bool HasPeHeaders(std::span<const std::uint8_t> image) {
  if (!HasRoom(image, 0, 0x40) || image[0] != 'M' || image[1] != 'Z') return false;
  const std::uint32_t peOffset = ReadU32(image, 0x3C);
  return HasRoom(image, peOffset, 4) && ReadU32(image, peOffset) == 0x00004550;
}

std::span<const std::uint8_t> CodeSectionBytes(std::span<const std::uint8_t> image) {
  constexpr std::uint32_t kSectionHoldsCode = 0x20;
  if (!HasPeHeaders(image)) return {};
  const std::uint32_t peOffset = ReadU32(image, 0x3C);
  if (!HasRoom(image, peOffset, 24)) return {};
  const std::uint16_t sectionCount = ReadU16(image, peOffset + 6);
  const std::uint16_t optionalSize = ReadU16(image, peOffset + 20);
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header whose size is stored at offset 20; 64-bit arithmetic keeps a large offset from
  // wrapping.
  const std::uint64_t firstSection = std::uint64_t{peOffset} + 24 + optionalSize;
  for (std::uint16_t i = 0; i < sectionCount; ++i) {
    const std::uint64_t header = firstSection + std::uint64_t{i} * 40;
    if (!HasRoom(image, header, 40)) return {};
    // Section header fields: raw size at +16, raw file offset at +20, characteristics at +36.
    const std::uint32_t rawSize = ReadU32(image, header + 16);
    const std::uint32_t rawOffset = ReadU32(image, header + 20);
    const std::uint32_t flags = ReadU32(image, header + 36);
    // A code section with zero size or bytes outside the image is skipped and the search
    // continues; a section header outside the image ends it with an empty span.
    if ((flags & kSectionHoldsCode) != 0 && rawSize != 0 && HasRoom(image, rawOffset, rawSize))
      return image.subspan(rawOffset, rawSize);
  }
  return {};
}

}  // namespace zqtest
