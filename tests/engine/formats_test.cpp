// Offsets relative to the PE entry point, sections and end of data on both
// layouts, damaged headers, target types, normalized text and logical
// signatures' target descriptions.
#include <cstring>

#include "EngineTestSupport.h"
#include "MachOFixture.h"
#include "PeCrafted.h"

namespace {

using zqtest::Hex;

// A PE with two sections whose raw offsets (0x400, 0x600) differ from their
// virtual addresses (0x1000, 0x2000); entry point at RVA 0x2010.
struct PeFixture {
  std::vector<std::uint8_t> file = std::vector<std::uint8_t>(0x800, 0x90);
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(0x2200, 0);

  static void U16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v), b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  static void U32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    U16(b, at, v & 0xFFFF), U16(b, at + 2, v >> 16);
  }
  // Bytes at a file offset, and at the same place in the image.
  void Put(std::size_t fileOffset, const std::vector<std::uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(fileOffset));
    const std::size_t imageOffset = fileOffset >= 0x600 ? fileOffset - 0x600 + 0x2000 : fileOffset - 0x400 + 0x1000;
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(imageOffset));
  }

  PeFixture() {
    std::fill(file.begin(), file.begin() + 0x400, 0);
    file[0] = 'M', file[1] = 'Z';
    U32(file, 0x3C, 0x80);
    std::memcpy(file.data() + 0x80, "PE\0\0", 4);
    U16(file, 0x84, 0x14C);
    U16(file, 0x86, 2);     // sections
    U16(file, 0x94, 0xE0);  // optional header size
    U16(file, 0x98, 0x10B);
    U32(file, 0x98 + 16, 0x2010);  // entry point RVA
    const std::uint32_t sections[2][4] = {{0x200, 0x1000, 0x200, 0x400}, {0x200, 0x2000, 0x200, 0x600}};
    for (int s = 0; s < 2; ++s)
      for (int k = 0; k < 4; ++k) U32(file, 0x178 + 40 * s + 8 + 4 * k, sections[s][k]);
    std::copy(file.begin(), file.begin() + 0x400, image.begin());
    std::copy(file.begin() + 0x400, file.begin() + 0x600, image.begin() + 0x1000);
    std::copy(file.begin() + 0x600, file.begin() + 0x800, image.begin() + 0x2000);
    Put(0x610, Hex("e1e2e3e4e5e6"));          // entry point
    Put(0x608, Hex("e8e9eaebeced"));          // entry point - 8
    Put(0x643, Hex("f1f2f3f4f5f6"));          // entry point + 0x30 + 3
    Put(0x420, Hex("b1b2b3b4b5b6"));          // section 0 + 0x20
    Put(0x69E, Hex("c000c1c2c3c4c5c6"));      // inside section 1, the last
    Put(0x640, Hex("d1d2"));                  // SL + 0x40 (then f1.. follows at +3)
    Put(0x7F0, Hex("a1a2a3a4a5a6a7a8a9aa"));  // 16 bytes before the end of both layouts
  }
};

const char kOffsetSignatures[] =
    "Ep:1:EP+0:e1e2e3e4e5e6\n"
    "EpMinus:1:EP-8:e8e9eaebeced\n"
    "EpFloat:1:EP+48,4:f1f2f3f4f5f6\n"
    "Section0:1:S0+32:b1b2b3b4b5b6\n"
    "WholeSection1:1:SE1:c1c2c3c4c5c6\n"
    "RangeSection1:1:SE1:c0[1-2]c1c2c3c4c5c6\n"
    "EdgeSection1:1:SE1:(B)c1c2c3c4c5c6\n"
    "LastSection:1:SL+64:d1d2??f1f2f3\n"
    "EndOfData:0:EOF-16:a1a2a3a4a5a6\n"
    "NoSuchSection:1:S5+0:b1b2b3b4b5b6\n"
    "WrongOffset:1:EP+1:e1e2e3e4e5e6\n"
    "Anywhere:1:*:c1c2c3c4c5c6\n";

std::vector<std::string> ScanAs(zq::Scanner& scanner, const std::vector<std::uint8_t>& bytes, zq::Layout layout) {
  std::vector<std::string> names;
  scanner.Scan(
      bytes, [&](std::string_view name) { names.emplace_back(name); }, layout);
  return names;
}

TEST(PeOffsets, ResolvedOnTheFileAndTheImageLayout) {
  const PeFixture pe;
  zq::Scanner scanner(zqtest::LoadOrDie(kOffsetSignatures));
  const std::vector<std::string> all = {
      "Ep",           "EpMinus",     "EpFloat",   "Section0", "WholeSection1", "RangeSection1",
      "EdgeSection1", "LastSection", "EndOfData", "Anywhere"};
  EXPECT_EQ(ScanAs(scanner, pe.file, zq::Layout::File), all);
  EXPECT_EQ(ScanAs(scanner, pe.image, zq::Layout::Image), all);
  // The layout told matters: the other one puts the sections elsewhere.
  EXPECT_EQ(ScanAs(scanner, pe.image, zq::Layout::File), (std::vector<std::string>{"EndOfData", "Anywhere"}));
  EXPECT_EQ(ScanAs(scanner, pe.file, zq::Layout::Image), (std::vector<std::string>{"EndOfData", "Anywhere"}));
}

TEST(PeOffsets, DamagedHeadersGiveNoPeRelativeMatchesAndNoCrash) {
  const PeFixture good;
  zq::Scanner scanner(zqtest::LoadOrDie(kOffsetSignatures));
  struct Damage {
    const char* what;
    std::size_t at;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> notPe = {"EndOfData"};
  const std::vector<std::string> unusable = {"EndOfData", "Anywhere"};
  const std::vector<Damage> cases = {
      {"section table past the end", 0x86, Hex("ffff"), unusable},
      {"optional header size past the end", 0x94, Hex("f0ff"), unusable},
      {"optional header too small", 0x94, Hex("0400"), unusable},
      {"e_lfanew past the end", 0x3C, Hex("fcff0000"), notPe},
      {"e_lfanew at the very end", 0x3C, Hex("fc070000"), notPe},
      {"no PE signature", 0x80, Hex("50450001"), notPe},
  };
  for (const Damage& d : cases) {
    for (zq::Layout layout : {zq::Layout::File, zq::Layout::Image}) {
      auto file = good.file;
      std::copy(d.bytes.begin(), d.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(d.at));
      EXPECT_EQ(ScanAs(scanner, file, layout), d.expected) << d.what;
    }
  }
  // An entry point outside every section and beyond the headers: the
  // headers are damaged, and no offset relative to them resolves, on either
  // layout.
  auto file = good.file;
  PeFixture::U32(file, 0x98 + 16, 0x9000);
  EXPECT_EQ(ScanAs(scanner, file, zq::Layout::File), unusable);
  auto image = good.image;
  PeFixture::U32(image, 0x98 + 16, 0x9000);
  EXPECT_EQ(ScanAs(scanner, image, zq::Layout::Image), unusable);
  // Every truncation of the file: whatever is found, nothing is read outside.
  for (std::size_t size = 0; size < good.file.size(); size += 7) {
    const std::vector<std::uint8_t> cut(good.file.begin(), good.file.begin() + static_cast<std::ptrdiff_t>(size));
    ScanAs(scanner, cut, zq::Layout::File);
    ScanAs(scanner, cut, zq::Layout::Image);
  }
}

// Each row a way of writing the section table, read as the Windows loader
// reads it (the clamscan differential test runs the same rows).
TEST(PeOffsets, CraftedHeadersAreReadAsTheLoaderReadsThem) {
  zq::Scanner scanner(zqtest::LoadOrDie(zqtest::kCraftedPeSignatures));
  for (const zqtest::CraftedPeCase& c : zqtest::CraftedPeCases())
    EXPECT_EQ(ScanAs(scanner, c.pe.Bytes(), zq::Layout::File), c.expected) << c.name;
}

// The same rules on the image layout: sections at their virtual addresses,
// as long as on the file layout.
TEST(PeOffsets, CraftedHeadersOnTheImageLayout) {
  zq::Scanner scanner(zqtest::LoadOrDie(
      "Ep:1:EP+0:e1e2e3e4e5e6\nS1:1:S1+0:c0c1c2c3c4c5\nSE1Tail:1:SE1:a7a8a9aaabac\nAnywhere:1:*:c0c1c2c3c4c5\n"));
  // The image of a crafted file: headers, then each section's 0x200 bytes
  // from the file (from the raw pointer rounded down to 0x200) at its
  // virtual address.
  const auto map = [](const zqtest::CraftedPe& pe) {
    const auto file = pe.Bytes();
    std::vector<std::uint8_t> image(0x2200, 0);
    std::copy(file.begin(), file.begin() + 0x400, image.begin());
    for (const auto& s : pe.sections) {
      const std::size_t from = s.rawPointer / 0x200 * 0x200;
      if (from + 0x200 <= file.size())
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(from), 0x200,
                    image.begin() + static_cast<std::ptrdiff_t>(s.virtualAddress));
    }
    return image;
  };
  zqtest::CraftedPe plain;
  EXPECT_EQ(ScanAs(scanner, map(plain), zq::Layout::Image),
            (std::vector<std::string>{"Ep", "S1", "SE1Tail", "Anywhere"}));
  zqtest::CraftedPe shortRaw;
  shortRaw.sections[1].rawSize = 0x1A0;  // rounded up to FileAlignment
  EXPECT_EQ(ScanAs(scanner, map(shortRaw), zq::Layout::Image),
            (std::vector<std::string>{"Ep", "S1", "SE1Tail", "Anywhere"}));
  zqtest::CraftedPe tail;
  tail.sections[1].virtualSize = 0x1000, tail.entry = 0x2300;  // zero-filled: not in the file
  EXPECT_EQ(ScanAs(scanner, map(tail), zq::Layout::Image), (std::vector<std::string>{"Anywhere"}));
  zqtest::CraftedPe gap;
  gap.entry = 0x700;  // past SizeOfHeaders, before the first section
  EXPECT_EQ(ScanAs(scanner, map(gap), zq::Layout::Image), (std::vector<std::string>{"Anywhere"}));
}

// ELF files: the entry point through its loadable segment, sections from
// the section header table (index 0 is the null entry).
TEST(ElfOffsets, EntryPointAndSectionsOnTheFileLayout) {
  std::vector<std::uint8_t> elf(0x300, 0x90);
  std::fill(elf.begin(), elf.begin() + 0x200, 0);
  const auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) elf[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  std::copy_n(
      "\x7f"
      "ELF\x02\x01\x01",
      7, elf.begin());
  put(24, 0x400210, 8);  // e_entry
  put(32, 64, 8);        // e_phoff
  put(40, 0x100, 8);     // e_shoff
  put(54, 56, 2), put(56, 1, 2), put(58, 64, 2), put(60, 2, 2);
  put(64, 1, 4), put(64 + 8, 0, 8), put(64 + 16, 0x400000, 8), put(64 + 32, 0x300, 8);  // PT_LOAD of the file
  put(0x140 + 4, 1, 4), put(0x140 + 24, 0x200, 8), put(0x140 + 32, 0x80, 8);            // section 1 at 0x200
  const auto bytes = Hex("e1e2e3e4e5e6");
  std::copy(bytes.begin(), bytes.end(), elf.begin() + 0x210);
  zq::Scanner scanner(
      zqtest::LoadOrDie("Ep:6:EP+0:e1e2e3e4e5e6\nS1:6:S1+16:e1e2e3e4e5e6\nLast:6:SL+12,4:e1e2e3e4e5e6\n"
                        "Wrong:6:S1+17:e1e2e3e4e5e6\nPeOnly:1:EP+0:e1e2e3e4e5e6\n"));
  EXPECT_EQ(ScanAs(scanner, elf, zq::Layout::File), (std::vector<std::string>{"Ep", "S1", "Last"}));
  put(60, 0xFFFF, 2);  // a section table past the end: no offsets resolved
  EXPECT_EQ(ScanAs(scanner, elf, zq::Layout::File), std::vector<std::string>{});
}

TEST(TargetTypes, EachAppliesToItsKindOfDataAndInactiveOnesNever) {
  zq::Scanner scanner(
      zqtest::LoadOrDie("Elf:6:*:e1e2e3e4e5e6\nMachO:9:*:e1e2e3e4e5e6\nOle:2:*:e1e2e3e4e5e6\n"
                        "Pdf:10:*:e1e2e3e4e5e6\nAny:0:*:e1e2e3e4e5e6\n"));
  const auto payload = Hex("00 e1e2e3e4e5e6 00");
  EXPECT_EQ(zqtest::ScanNames(scanner, zqtest::Concat({Hex("7f454c46"), payload})),
            (std::vector<std::string>{"Elf", "Any"}));
  for (const char* magic : {"cefaedfe", "cffaedfe", "feedface", "feedfacf"})
    EXPECT_EQ(zqtest::ScanNames(scanner, zqtest::Concat({Hex(magic), payload})),
              (std::vector<std::string>{"MachO", "Any"}))
        << magic;
  EXPECT_EQ(zqtest::ScanNames(scanner, zqtest::Concat({Hex("d0cf11e0a1b11ae1"), payload})),
            (std::vector<std::string>{"Any"}));
  EXPECT_EQ(zqtest::ScanNames(scanner, zqtest::Concat({Hex("255044462d"), payload})),
            (std::vector<std::string>{"Any"}));
}

TEST(TargetTypes, TextIsMatchedNormalized) {
  // "hello world" and "end" as the signatures see them, and as text holds them.
  zq::Scanner scanner(
      zqtest::LoadOrDie("Text:7:*:68656c6c6f20776f726c64\n"
                        "TextEnd:7:EOF-8:6c6f20776f726c64\n"
                        "Raw:0:*:48454c4c4f\n"
                        "AnyNormalized:0:*:68656c6c6f20776f\n"));
  auto text = [](const char* s) { return std::vector<std::uint8_t>(s, s + std::strlen(s)); };
  EXPECT_EQ(zqtest::ScanNames(scanner, text("Say HELLO \t\r\n  World")),
            (std::vector<std::string>{"Text", "TextEnd", "Raw", "AnyNormalized"}));
  EXPECT_EQ(zqtest::ScanNames(scanner, text("say hello world and more")),
            (std::vector<std::string>{"Text", "AnyNormalized"}));
  // Not text (a NUL byte): only the raw bytes are searched.
  auto binary = text("say HELLO world!");
  binary.push_back(0);
  EXPECT_EQ(zqtest::ScanNames(scanner, binary), (std::vector<std::string>{"Raw"}));
}

// Patterns whose bytes could occur in normalized text are tried there,
// whatever form the byte takes; those with a byte normalized text never holds
// (a capital, a tab) cannot match there, and the raw pass still sees them.
TEST(TargetTypes, NormalizedTextPassKeepsEveryPatternThatCanMatch) {
  zq::Scanner scanner(
      zqtest::LoadOrDie("HighNibble:7:*:6?656c6c6f\n"
                        "LowNibble:7:*:?8656c6c6f\n"
                        "Alternative:7:*:(48|68)656c6c6f\n"
                        "Wildcard:7:*:??656c6c6f\n"
                        "Capital:7:*:48656c6c6f\n"
                        "Tab:7:*:(09|0a)776f726c64\n"
                        "RawCapital:0:*:48656c6c6f\n"));
  auto text = [](const char* s) { return std::vector<std::uint8_t>(s, s + std::strlen(s)); };
  EXPECT_EQ(zqtest::ScanNames(scanner, text("Hello\tworld")),
            (std::vector<std::string>{"HighNibble", "LowNibble", "Alternative", "Wildcard", "RawCapital"}));
  zq::Scanner capitalsOnly(zqtest::LoadOrDie("Capital:7:*:48656c6c6f\nRawCapital:0:*:48656c6c6f\n"));
  EXPECT_EQ(zqtest::ScanNames(capitalsOnly, text("Hello\tworld")), (std::vector<std::string>{"RawCapital"}));
}

// Text that needs normalizing is normalized a window at a time: 1 MiB of
// new text per window, each sharing with the one before as many bytes as
// the longest bounded pattern spans (at least 64). A match across a
// border lies whole in the next window; a pattern that may span more, or
// whose offset lies beyond the windows that hold it, is found on the whole
// text.
TEST(TargetTypes, NormalizedTextIsScannedInOverlappingWindows) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Capitals, normalized one for one: positions stay those of the text.
  const auto text = [](std::size_t size, std::initializer_list<std::pair<std::size_t, const char*>> marks) {
    std::vector<std::uint8_t> bytes(size, 'X');
    for (const auto& [at, mark] : marks) std::memcpy(bytes.data() + at, mark, std::strlen(mark));
    return bytes;
  };
  {
    // Overlap 64: window 0 is [0, 1 MiB + 64), window 1 starts at 1 MiB.
    zq::Scanner scanner(zqtest::LoadOrDie("Straddle:7:*:6162636465666768\n"));
    for (std::size_t at : {kMiB - 8, kMiB - 1, kMiB, kMiB + 57, kMiB + 60, kMiB + 64, 2 * kMiB - 4, 2 * kMiB + 61})
      EXPECT_EQ(zqtest::ScanNames(scanner, text(3 * kMiB, {{at, "ABCDEFGH"}})), (std::vector<std::string>{"Straddle"}))
          << at;
  }
  {
    // Counted once where two windows share it: two matches, not three.
    std::vector<std::uint8_t> library;
    zq::CompileError error;
    ASSERT_TRUE(zq::CompileSignatures({{"c.ldb", "Twice;Target:7;0=2;6162636465666768\n"}}, {}, library, error))
        << error.ToString();
    zq::Scanner scanner(zq::LoadDatabase(library));
    EXPECT_EQ(zqtest::ScanNames(scanner, text(3 * kMiB, {{kMiB + 10, "ABCDEFGH"}, {2 * kMiB + 500, "ABCDEFGH"}})),
              (std::vector<std::string>{"Twice"}));
  }
  zq::Scanner scanner(
      zqtest::LoadOrDie("Spread:7:*:6a6b6c6d*6e6f7071\n"                  // unbounded gap
                        "FarGap:7:*:72737475{1500000-1600000}76777879\n"  // longer than any overlap
                        "FarStart:7:2000000:6162636465666768\n"           // beyond the first window
                        "NearStart:7:2:31323334\n"                        // in the first window
                        "NearEnd:7:EOF-8:35363738\n"                      // in the last window
                        "FarEnd:7:EOF-2500000:39303132\n"));              // before the last window
  const auto found = zqtest::ScanNames(scanner, text(3 * kMiB, {{2, "1234"},
                                                                {100, "JKLM"},
                                                                {3 * kMiB - 2500000, "9012"},
                                                                {600000, "RSTU"},
                                                                {2000000, "ABCDEFGH"},
                                                                {2100004, "VWXY"},
                                                                {2500000, "NOPQ"},
                                                                {3 * kMiB - 8, "5678"}}));
  EXPECT_EQ(found, (std::vector<std::string>{"Spread", "FarGap", "FarStart", "NearStart", "NearEnd", "FarEnd"}));
  // Each one only where its offset puts it.
  EXPECT_EQ(zqtest::ScanNames(scanner, text(3 * kMiB, {{3, "1234"},
                                                       {100, "NOPQ"},
                                                       {2500000, "JKLM"},
                                                       {3 * kMiB - 2499999, "9012"},
                                                       {600000, "RSTU"},
                                                       {2300000, "VWXY"},
                                                       {2000001, "ABCDEFGH"},
                                                       {3 * kMiB - 9, "5678"}})),
            std::vector<std::string>{});
}

TEST(Logical, ExpressionAndTargetDescriptionDecide) {
  const PeFixture pe;
  const std::string sigs[] = {
      "Both;Target:1;0&1;EP+0:e1e2e3e4e5e6;S0+32:b1b2b3b4b5b6",
      "Either;Target:1;0|1;EP+0:eeeeeeeeeeee;b1b2b3b4b5b6",
      "NotOther;Target:1;0&(1=0);e1e2e3e4e5e6;eeeeeeeeeeee",
      "NotOtherFails;Target:1;0&(1=0);e1e2e3e4e5e6;b1b2b3b4b5b6",
      "TwoOfThree;Target:1;(0|1|2)>0,2;e1e2e3e4e5e6;eeeeeeeeeeee;c1c2c3c4c5c6",
      "ThreeOfThree;Target:1;(0|1|2)>0,3;e1e2e3e4e5e6;eeeeeeeeeeee;c1c2c3c4c5c6",
      "Keys;Engine:51-255,Target:1,FileSize:2048,NumberOfSections:2-2,EntryPoint:1552-1552;0;e1e2e3e4e5e6",
      "WrongSize;Engine:51-255,Target:1,FileSize:1-2047;0;e1e2e3e4e5e6",
      "WrongSections;Engine:51-255,Target:1,NumberOfSections:3-9;0;e1e2e3e4e5e6",
      "WrongEntry;Engine:51-255,Target:1,EntryPoint:0-1551;0;e1e2e3e4e5e6",
      "NotPe;Target:6;0;e1e2e3e4e5e6",
      // `&` and `|` group from the right: 1&(2|0) is false here, 0|(1&2) true.
      "RightGrouped;Target:1;1&2|0;e1e2e3e4e5e6;eeeeeeeeeeee;c1c2c3c4c5c6",
      "RightGroupedHit;Target:1;0|1&2;e1e2e3e4e5e6;eeeeeeeeeeee;c1c2c3c4c5c6",
  };
  std::string ldb;
  for (const auto& line : sigs) ldb += line + "\n";
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_TRUE(zq::CompileSignatures({{"set.ldb", ldb}}, {}, library, error)) << error.ToString();
  zq::Scanner scanner(zq::LoadDatabase(library));
  EXPECT_EQ(ScanAs(scanner, pe.file, zq::Layout::File),
            (std::vector<std::string>{"Both", "Either", "NotOther", "TwoOfThree", "Keys", "RightGroupedHit"}));
  // The entry point of the image layout is its RVA (0x2010), outside 1552.
  EXPECT_EQ(ScanAs(scanner, pe.image, zq::Layout::Image),
            (std::vector<std::string>{"Both", "Either", "NotOther", "TwoOfThree", "RightGroupedHit"}));
}

// Counts are of distinct match starts, overlapping ones included, as the
// reference engine counts them; a group counts the matches of its members.
TEST(Logical, MatchCountsDecide) {
  const std::string ldb =
      "Three;Target:0;0=3;61616161\n"
      "NotTwo;Target:0;0=2;61616161\n"
      "MoreThanTwo;Target:0;(1>2)&0;61616161;62636465\n"
      "GroupOfSix;Target:0;(0|1)=6,2;61616161;62636465\n"
      "GroupNeedsThree;Target:0;(0|1|2)=6,3;61616161;62636465;78787878\n"
      "FewerThanFour;Target:0;(0<4)&1;62636465;61616161\n"
      "AtOffset;Target:0;0=1;2,4:61616161\n"
      "Anchored;Target:0;0=2;2,1:61616161\n";
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_TRUE(zq::CompileSignatures({{"counts.ldb", ldb}}, {}, library, error)) << error.ToString();
  zq::Scanner scanner(zq::LoadDatabase(library));
  // "aaaa" starts at 2, 3 and 4; "bcde" at 10, 14 and 20.
  const std::string text = "xxaaaaaaxxbcdebcdexxbcde";
  EXPECT_EQ(zqtest::ScanNames(scanner, std::vector<std::uint8_t>(text.begin(), text.end())),
            (std::vector<std::string>{"Three", "MoreThanTwo", "GroupOfSix", "FewerThanFour", "Anchored"}));
}

// Subsignature modifiers: case, UTF-16LE, whole words, both widths.
TEST(Logical, SubsignatureModifiers) {
  const std::string ldb =
      "NoCase;Target:0;0;68656c6c6f20776f726c64::i\n"         // "hello world"
      "Wide;Target:0;0;48656c6c6f::w\n"                       // "Hello" in UTF-16LE
      "WideOrNot;Target:0;(0>0)&1;6775657374::wa;2e6f6e65\n"  // "guest" either way, and ".one"
      "FullWord;Target:0;0;776f726c64::f\n"                   // "world" as a word
      "FullWordPart;Target:0;0;6f726c64::f\n";                // "orld": never a whole word here
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_TRUE(zq::CompileSignatures({{"modifiers.ldb", ldb}}, {}, library, error)) << error.ToString();
  zq::Scanner scanner(zq::LoadDatabase(library));
  std::vector<std::uint8_t> data =
      Hex("00 48454c4c4f20576f524c44 00 48 00 65 00 6c 00 6c 00 6f 00 2e 6f6e65 20 776f726c64 2e");
  EXPECT_EQ(zqtest::ScanNames(scanner, data), (std::vector<std::string>{"NoCase", "Wide", "FullWord"}));
  data = Hex("6775657374 2e6f6e65");
  EXPECT_EQ(zqtest::ScanNames(scanner, data), (std::vector<std::string>{"WideOrNot"}));
  data = Hex("67 00 75 00 65 00 73 00 74 00 2e6f6e65");
  EXPECT_EQ(zqtest::ScanNames(scanner, data), (std::vector<std::string>{"WideOrNot"}));
}

TEST(BodyConstructs, MatchAsDocumented) {
  struct Case {
    const char* body;
    const char* hit;
    const char* miss;
  };
  const Case cases[] = {
      {"4142(4344|4546)4748", "41 42 45 46 47 48", "41 42 43 46 47 48"},
      {"4142(43|4445)4647", "41 42 44 45 46 47", "41 42 44 46 47 00"},
      {"41424344(5?|6?)", "41 42 43 44 6f", "41 42 43 44 7f"},
      {"41424344!(45|46)", "41 42 43 44 47", "41 42 43 44 46"},
      {"4142!(4344|4546)4748", "41 42 43 46 47 48", "41 42 45 46 47 48"},
      {"4142!(4344|4546)4748", "41 42 00 44 47 48", "41 42 43 44 47 48"},
      {"41424344[1-3]45", "41 42 43 44 00 00 45", "41 42 43 44 00 00 00 00 45"},
      {"45[1-3]41424344", "45 00 00 00 41 42 43 44", "45 41 42 43 44"},
      {"61626364(W)6566", "61 62 63 64 2d 65 66", "61 62 63 64 7a 65 66"},
      {"61626364(L)6566", "61 62 63 64 0a 65 66", "61 62 63 64 20 65 66"},
  };
  for (const Case& c : cases) {
    zq::Scanner scanner(zqtest::LoadOrDie(std::string("S:0:*:") + c.body + "\n"));
    const auto pad = zqtest::Filler(5, 0x01);
    EXPECT_EQ(zqtest::ScanNames(scanner, zqtest::Concat({pad, Hex(c.hit), pad})).size(), 1u) << c.body;
    EXPECT_EQ(zqtest::ScanNames(scanner, zqtest::Concat({pad, Hex(c.miss), pad})).size(), 0u) << c.body;
  }
  // Boundaries at the edges also match the edges of the data.
  zq::Scanner bounded(zqtest::LoadOrDie("B:0:*:(B)61626364(B)\n"));
  EXPECT_EQ(zqtest::ScanNames(bounded, Hex("61626364 0a")).size(), 1u);
  EXPECT_EQ(zqtest::ScanNames(bounded, Hex("2d 61626364")).size(), 1u);
  EXPECT_EQ(zqtest::ScanNames(bounded, Hex("20 61626364 20")).size(), 1u);
  EXPECT_EQ(zqtest::ScanNames(bounded, Hex("20 61626364 65")).size(), 0u);
  EXPECT_EQ(zqtest::ScanNames(bounded, Hex("7a 61626364")).size(), 0u);
  EXPECT_EQ(zqtest::ScanNames(bounded, Hex("61626364")).size(), 1u);  // the whole data
}

// Mach-O files of every CPU type and both word sizes and byte orders: the
// entry point (thread command or LC_MAIN) and the sections resolve on the
// file layout; damaged or cut files give no offset matches and no crash.
TEST(MachOOffsets, EntryPointAndSectionsOfEveryShape) {
  zq::Scanner scanner(
      zqtest::LoadOrDie("Ep:9:EP+0:e1e2e3e4e5e6\n"
                        "EpMinus:9:EP-16:b1b2b3b4b5b6\n"
                        "Section0:9:S0+16:b1b2b3b4b5b6\n"
                        "Section1:9:S1+8:c1c2c3c4c5c6\n"
                        "WholeLast:9:SE1:c1c2c3c4c5c6\n"
                        "Last:9:SL+8,2:c1c2c3c4c5c6\n"
                        "NoSection:9:S2+0:c1c2c3c4c5c6\n"
                        "Anywhere:9:*:c1c2c3c4c5c6\n"));
  const std::vector<std::string> all = {"Ep", "EpMinus", "Section0", "Section1", "WholeLast", "Last", "Anywhere"};
  const zqtest::MachOShape shapes[] = {
      {7, false, false, false},         {18, true, false, false},        {12, false, false, false},
      {0x01000007, false, true, false}, {0x0100000C, true, true, false}, {0x01000007, false, true, true},
      {0x01000012, true, true, false},
  };
  for (const auto& shape : shapes) {
    const auto file = zqtest::MachOFile(shape);
    EXPECT_EQ(ScanAs(scanner, file, zq::Layout::File), all) << std::hex << shape.cpuType << " " << shape.lcMain;
    EXPECT_EQ(ScanAs(scanner, file, zq::Layout::Image), (std::vector<std::string>{"Anywhere"}));
  }
  const auto good = zqtest::MachOFile({});
  struct Damage {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  };
  const Damage cases[] = {{"command count far too large", 16, 0xFFFFFFFFu},
                          {"segment command size past the end", 28 + 4, 0x7FFFFFF0u},
                          {"command size below 8", 28 + 4, 4},
                          {"section count beyond its command", 28 + 48, 200},
                          {"section alignment 2^32", 28 + 56 + 44, 32}};
  for (const Damage& d : cases) {
    auto file = good;
    for (int i = 0; i < 4; ++i) file[d.at + i] = static_cast<std::uint8_t>(d.value >> (8 * i));
    EXPECT_EQ(ScanAs(scanner, file, zq::Layout::File), (std::vector<std::string>{"Anywhere"})) << d.what;
  }
  // An entry point in no section: sections still resolve, the entry does not.
  auto file = good;
  file[28 + 192 + 16 + 40] = 0x90;  // eip 0x1220 -> 0x9020
  EXPECT_EQ(ScanAs(scanner, file, zq::Layout::File),
            (std::vector<std::string>{"Section0", "Section1", "WholeLast", "Last", "Anywhere"}));
  for (std::size_t size = 0; size < good.size(); size += 5)
    ScanAs(scanner, std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)),
           zq::Layout::File);
}

// Under an offset, the offset places the first byte after a leading boundary,
// and an edge boundary still matches the edge of the data (the reference
// engine does the same).
TEST(Boundaries, AtTheEdgesOfSignaturesWithOffsets) {
  zq::Scanner scanner(
      zqtest::LoadOrDie("Start0:0:0:(B)6162636465666768\n"
                        "Start1:0:1:(B)6162636465666768\n"
                        "End0:0:0:6162636465666768(L)\n"
                        "End2:0:2:6162636465666768(B)\n"
                        "EndEof9:0:EOF-9:6162636465666768(B)\n"
                        "EndEof8:0:EOF-8:6162636465666768(B)\n"
                        "Both:0:*:(B)6162636465666768(B)\n"));
  using Names = std::vector<std::string>;
  EXPECT_EQ(zqtest::ScanNames(scanner, Hex("6162636465666768")), (Names{"Start0", "End0", "EndEof8", "Both"}));
  EXPECT_EQ(zqtest::ScanNames(scanner, Hex("20 6162636465666768")), (Names{"Start1", "EndEof8", "Both"}));
  EXPECT_EQ(zqtest::ScanNames(scanner, Hex("7878 6162636465666768 20")), (Names{"End2", "EndEof9"}));
  EXPECT_EQ(zqtest::ScanNames(scanner, Hex("7a 6162636465666768 7a")), (Names{}));
}

}  // namespace
