// Real PE images for differential tests and benchmarks: Wine's own 32-bit
// DLLs, which every machine that builds this project has installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zqtest {

// Folder of Wine's i386 PE DLLs; ZQ_PE_DIR overrides it.
std::string PeImageFolder();

// Sorted paths of the *.dll files in `folder` whose size lies in
// [minSize, maxSize]. Sorted so that a fixed seed picks the same files.
std::vector<std::string> ListPeImages(const std::string& folder, std::size_t minSize, std::size_t maxSize);

// Whole file; empty when it cannot be read.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path);

// "MZ" at 0 and "PE\0\0" at the 32-bit little-endian offset stored at 0x3C.
bool HasPeHeaders(std::span<const std::uint8_t> image);

// File bytes of the first section flagged as code, or empty when the headers
// do not describe one inside the image.
std::span<const std::uint8_t> CodeSectionBytes(std::span<const std::uint8_t> image);

}  // namespace zqtest
