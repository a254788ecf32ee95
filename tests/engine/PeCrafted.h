// Crafted PE headers, each a case of how the Windows loader reads a section
// table (FORMAT.md, "PE layouts"): one builder and one table, which the
// unit tests check against this engine and the clamscan differential test
// against the reference engine.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zqtest {

struct CraftedSection {
  std::uint32_t virtualSize, virtualAddress, rawSize, rawPointer;
};

// A 0x800-byte PE32 file: headers in 0..0x400, sections as given (by
// default two: raw 0x400 and 0x600, virtual 0x1000 and 0x2000, 0x200
// bytes each), entry point RVA 0x2010.
struct CraftedPe {
  std::uint32_t fileAlignment = 0x200;
  std::uint32_t sectionAlignment = 0x1000;
  std::uint32_t headersSize = 0x400;
  std::uint32_t entry = 0x2010;
  std::vector<CraftedSection> sections = {{0x200, 0x1000, 0x200, 0x400}, {0x200, 0x2000, 0x200, 0x600}};

  std::vector<std::uint8_t> Bytes() const {
    std::vector<std::uint8_t> b(0x800, 0x90);
    std::fill(b.begin(), b.begin() + 0x400, 0);
    const auto u16 = [&](std::size_t at, std::uint32_t v) {
      b[at] = static_cast<std::uint8_t>(v), b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    const auto u32 = [&](std::size_t at, std::uint32_t v) { u16(at, v & 0xFFFF), u16(at + 2, v >> 16); };
    b[0] = 'M', b[1] = 'Z';
    u32(0x3C, 0x80);
    std::memcpy(b.data() + 0x80, "PE\0\0", 4);
    u16(0x84, 0x14C);
    u16(0x86, static_cast<std::uint32_t>(sections.size()));
    u16(0x94, 0xE0);   // optional header size
    u16(0x96, 0x102);  // executable, 32-bit
    const std::size_t o = 0x98;
    u16(o, 0x10B);  // PE32
    u32(o + 16, entry);
    u32(o + 28, 0x400000);  // image base
    u32(o + 32, sectionAlignment);
    u32(o + 36, fileAlignment);
    u16(o + 40, 4);       // operating system version
    u16(o + 48, 4);       // subsystem version
    u32(o + 56, 0x3000);  // image size
    u32(o + 60, headersSize);
    u16(o + 68, 2);   // subsystem: GUI
    u32(o + 92, 16);  // data directories
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const std::size_t at = 0x178 + 40 * i;
      b[at] = '.', b[at + 1] = 's', b[at + 2] = static_cast<std::uint8_t>('0' + i);
      const CraftedSection& s = sections[i];
      u32(at + 8, s.virtualSize), u32(at + 12, s.virtualAddress), u32(at + 16, s.rawSize), u32(at + 20, s.rawPointer);
      u32(at + 36, 0x60000020);  // code, executable, readable
    }
    // Marks the signatures below look for, each where one reading of the
    // headers puts an offset.
    const auto mark = [&](std::size_t at, std::uint8_t first) {
      for (std::uint8_t k = 0; k < 6; ++k) b[at + k] = static_cast<std::uint8_t>(first + k);
    };
    mark(0x40, 0xA0);   // EP at RVA 0x40, in the headers
    mark(0x410, 0xD1);  // EP 0x2010 through section 0 at 0x400
    mark(0x420, 0xB1);  // S0+32
    mark(0x600, 0xC0);  // S1+0 (and SL+0)
    mark(0x610, 0xE1);  // EP 0x2010 through section 1 at 0x600
    mark(0x618, 0xF1);  // EP 0x2010 through section 1 at 0x608
    mark(0x700, 0xBA);  // EP at RVA 0x700, read as a file offset
    mark(0x7F0, 0xA7);  // the last 16 bytes of section 1
    return b;
  }
};

inline constexpr char kCraftedPeSignatures[] =
    "Ep:1:EP+0:e1e2e3e4e5e6\n"
    "EpFirst:1:EP+0:d1d2d3d4d5d6\n"
    "EpHeader:1:EP+0:a0a1a2a3a4a5\n"
    "EpGap:1:EP+0:babbbcbdbebf\n"
    "EpUnrounded:1:EP+0:f1f2f3f4f5f6\n"
    "S0:1:S0+32:b1b2b3b4b5b6\n"
    "S1:1:S1+0:c0c1c2c3c4c5\n"
    "SE1Tail:1:SE1:a7a8a9aaabac\n"
    "SL:1:SL+0:c0c1c2c3c4c5\n"
    "Anywhere:1:*:c0c1c2c3c4c5\n";

struct CraftedPeCase {
  const char* name;
  CraftedPe pe;
  std::vector<std::string> expected;    // this engine, file layout, in signature order
  std::vector<std::string> onlyClamAV;  // what the reference engine finds beyond that, by design
};

inline std::vector<CraftedPeCase> CraftedPeCases() {
  const std::vector<std::string> all = {"Ep", "S0", "S1", "SE1Tail", "SL", "Anywhere"};
  const std::vector<std::string> damaged = {"Anywhere"};
  std::vector<CraftedPeCase> cases;
  const auto add = [&](const char* name, auto change, std::vector<std::string> expected,
                       std::vector<std::string> onlyClamAV = {}) {
    CraftedPe pe;
    change(pe);
    cases.push_back({name, pe, std::move(expected), std::move(onlyClamAV)});
  };
  add(
      "plain", [](CraftedPe&) {}, all);
  // The loader reads from PointerToRawData rounded down to 0x200.
  add(
      "raw pointer off the file alignment", [](CraftedPe& pe) { pe.sections[1].rawPointer = 0x610; }, all);
  add(
      "raw pointer off alignment, FileAlignment above 0x200",
      [](CraftedPe& pe) { pe.fileAlignment = 0x1000, pe.sections[1].rawPointer = 0x610; }, all);
  // Below 0x200 (a low-alignment image) the file is mapped as it lies.
  add("raw pointer off alignment, FileAlignment below 0x200",
      [](CraftedPe& pe) { pe.fileAlignment = pe.sectionAlignment = 8, pe.sections[1].rawPointer = 0x608; },
      {"EpUnrounded", "S0", "SE1Tail", "Anywhere"});
  // SizeOfRawData rounded up to FileAlignment: SE1 reaches the section's end.
  add(
      "raw size off the file alignment", [](CraftedPe& pe) { pe.sections[1].rawSize = 0x1A0; }, all);
  // ... and cut where the file ends.
  add(
      "raw size past the end of the file", [](CraftedPe& pe) { pe.sections[1].rawSize = 0x4000; }, all);
  // ... but no longer than VirtualSize rounded up to SectionAlignment: the
  // reference engine ignores VirtualSize there.
  add("virtual size below the raw size",
      [](CraftedPe& pe) { pe.fileAlignment = pe.sectionAlignment = 0x100, pe.sections[1].virtualSize = 0x100; },
      {"Ep", "S0", "S1", "SL", "Anywhere"}, {"SE1Tail"});
  add("raw data past the end of the file", [](CraftedPe& pe) { pe.sections[0].rawPointer = 0x10000; },
      {"Ep", "S1", "SE1Tail", "SL", "Anywhere"});
  // Overlapping sections: the last one holding the RVA wins.
  add(
      "overlapping sections", [](CraftedPe& pe) { pe.sections[0].virtualAddress = 0x2000; }, all);
  add("entry point in the headers", [](CraftedPe& pe) { pe.entry = 0x40; },
      {"EpHeader", "S0", "S1", "SE1Tail", "SL", "Anywhere"});
  // An entry point the file does not hold: the headers are damaged and no
  // offset relative to them resolves.
  add(
      "entry point in no section", [](CraftedPe& pe) { pe.entry = 0x9000; }, damaged);
  add(
      "entry point in a section's zero-filled tail",
      [](CraftedPe& pe) { pe.sections[1].virtualSize = 0x1000, pe.entry = 0x2300; }, damaged);
  // Past SizeOfHeaders, before the first section: not in the file as the
  // loader maps it. The reference engine rounds SizeOfHeaders up to
  // SectionAlignment and reads the entry point as a file offset.
  add("entry point between the headers and the first section", [](CraftedPe& pe) { pe.entry = 0x700; }, damaged,
      {"EpGap", "S0", "S1", "SE1Tail", "SL"});
  return cases;
}

}  // namespace zqtest
