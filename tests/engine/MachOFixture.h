// A minimal valid Mach-O file, built byte by byte (no Mach-O files on a
// Linux build machine): one __TEXT segment of two sections (__text at file
// offset 0x200, address 0x1200, 0x100 bytes; __data at 0x300, address
// 0x1300, 0x80 bytes) and an entry point at address 0x1220, file offset
// 0x220, given by a thread command or by LC_MAIN. Marks: e1..e6 at the entry
// point, b1..b6 at __text + 0x10, c1..c6 at __data + 8.
#pragma once

#include <cstdint>
#include <vector>

namespace zqtest {

struct MachOShape {
  std::uint32_t cpuType = 7;  // 7 x86, 0x01000007 x86-64, 12 ARM, 0x0100000C ARM64, 18 PowerPC
  bool bigEndian = false;
  bool is64 = false;
  bool lcMain = false;  // entry point by LC_MAIN instead of LC_UNIXTHREAD
};

inline std::vector<std::uint8_t> MachOFile(const MachOShape& shape) {
  std::vector<std::uint8_t> out;
  const auto put = [&](std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
      const unsigned shift = shape.bigEndian ? 8 * (width - 1 - i) : 8 * i;
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  };
  const auto name = [&](const char* text) {
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(*text ? *text++ : 0));
  };
  const unsigned word = shape.is64 ? 8 : 4;
  unsigned pcIndex = 0, pcWidth = 4;
  switch (shape.cpuType) {
    case 7:
      pcIndex = 10;
      break;
    case 0x01000007:
      pcIndex = 16, pcWidth = 8;
      break;
    case 12:
      pcIndex = 15;
      break;
    case 0x0100000C:
      pcIndex = 32, pcWidth = 8;
      break;
    case 0x01000012:
      pcWidth = 8;
      break;
    default:
      break;  // PowerPC: srr0 first
  }
  const unsigned registers = pcIndex + 1 < 16 ? 16 : pcIndex + 1;
  const std::uint32_t segmentSize = shape.is64 ? 72 + 2 * 80 : 56 + 2 * 68;
  const std::uint32_t entrySize = shape.lcMain ? 24 : 16 + registers * pcWidth;
  // Header.
  put(shape.is64 ? 0xFEEDFACFu : 0xFEEDFACEu, 4);
  put(shape.cpuType, 4), put(3, 4), put(2, 4), put(2, 4), put(segmentSize + entrySize, 4), put(0, 4);
  if (shape.is64) put(0, 4);
  // The segment and its sections.
  put(shape.is64 ? 0x19 : 0x01, 4), put(segmentSize, 4), name("__TEXT");
  put(0x1000, word), put(0x1000, word), put(0, word), put(0x400, word);
  put(7, 4), put(5, 4), put(2, 4), put(0, 4);
  const std::uint32_t sections[2][3] = {{0x1200, 0x100, 0x200}, {0x1300, 0x80, 0x300}};
  const char* names[2] = {"__text", "__data"};
  for (int s = 0; s < 2; ++s) {
    name(names[s]), name("__TEXT");
    put(sections[s][0], word), put(sections[s][1], word), put(sections[s][2], 4);
    for (int k = 0; k < (shape.is64 ? 7 : 6); ++k) put(0, 4);  // align 0, relocations, flags, reserved
  }
  // The entry point.
  if (shape.lcMain) {
    put(0x80000028u, 4), put(entrySize, 4), put(0x220, 8), put(0, 8);
  } else {
    put(5, 4), put(entrySize, 4), put(1, 4), put(registers * pcWidth / 4, 4);
    for (unsigned r = 0; r < registers; ++r) put(r == pcIndex ? 0x1220 : 0, pcWidth);
  }
  out.resize(0x400);
  const auto mark = [&](std::size_t at, std::uint8_t first) {
    for (int i = 0; i < 6; ++i) out[at + i] = static_cast<std::uint8_t>(first + i);
  };
  mark(0x220, 0xE1), mark(0x210, 0xB1), mark(0x308, 0xC1);
  return out;
}

}  // namespace zqtest
