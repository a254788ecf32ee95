// The compiled library: what it records, and that any damage is refused
// without reading outside the given bytes (the sanitizers watch that).
#include "Crc32.h"
#include "EngineTestSupport.h"
#include "IndexEquality.h"
#include "IndexParts.h"

namespace {

const char kSmallSet[] =
    "Alpha:0:*:a1a2a3a4a5a6a7a8\n"
    "Beta:1:10,20:(b1|b2)??b3{2-9}b4*b5\n"
    "Gamma:0:0:c?c1\n";

TEST(Library, RecordsVersionDateAndCount) {
  auto db = zq::LoadDatabase(zqtest::CompileOrDie(kSmallSet, 20231224));
  ASSERT_TRUE(db);
  const zq::LibraryInfo info = zq::GetLibraryInfo(*db);
  EXPECT_EQ(info.formatVersion, 3u);
  EXPECT_TRUE(info.indexStored);
  EXPECT_EQ(info.buildDate, 20231224u);
  EXPECT_EQ(info.signatureCount, 3u);
}

TEST(Library, EveryTruncationIsRefused) {
  const auto library = zqtest::CompileOrDie(kSmallSet);
  for (std::size_t size = 0; size < library.size(); ++size) {
    // A copy of exactly `size` bytes, so reading past it is caught.
    const std::vector<std::uint8_t> cut(library.begin(), library.begin() + static_cast<std::ptrdiff_t>(size));
    std::string why;
    EXPECT_FALSE(zq::LoadDatabase(cut, &why)) << "size " << size;
    EXPECT_FALSE(why.empty());
  }
}

// What the loader says names the damage.
TEST(Library, RefusalsSayWhatIsWrong) {
  const auto library = zqtest::CompileOrDie(kSmallSet);
  auto cut = [&](std::size_t size) { return std::vector<std::uint8_t>(library.begin(), library.begin() + size); };
  auto extended = library;
  extended.push_back(0);
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string says;
  };
  const Case cases[] = {
      {cut(0), "empty file"},
      {cut(5), "truncated signature library (5 bytes, the header alone has 32)"},
      {cut(20), "truncated signature library (20 bytes"},
      {cut(library.size() - 1),
       "truncated signature library (" + std::to_string(library.size() - 1) + " bytes, its header says"},
      {extended, "1 bytes after its end"},
      {std::vector<std::uint8_t>(64, 'x'), "bad magic"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(zq::LoadDatabase(c.bytes, &why));
    EXPECT_NE(why.find(c.says), std::string::npos) << c.bytes.size() << " bytes: " << why;
  }
}

TEST(Library, EveryFlippedByteIsRefused) {
  const auto library = zqtest::CompileOrDie(kSmallSet);
  for (std::size_t at = 0; at < library.size(); ++at)
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto damaged = library;
      damaged[at] ^= flip;
      EXPECT_FALSE(zq::LoadDatabase(damaged)) << "byte " << at << " ^ " << int(flip);
    }
}

TEST(Library, ForeignFilesAreRefused) {
  const std::string text = "Alpha:0:*:a1a2a3a4a5a6a7a8\n";
  std::vector<std::uint8_t> pe(4096, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  const std::vector<std::vector<std::uint8_t>> foreign = {
      {}, std::vector<std::uint8_t>(text.begin(), text.end()), pe, std::vector<std::uint8_t>(64, 0xFF)};
  for (const auto& bytes : foreign) {
    std::string why;
    EXPECT_FALSE(zq::LoadDatabase(bytes, &why));
    EXPECT_FALSE(why.empty());
  }
}

// The checksum has one value whichever way it is computed (folded with
// carry-less multiplication where the CPU has it, by table otherwise and for
// the last bytes) and wherever a piece starts or ends: checked against the
// bit-at-a-time definition at lengths around each path's step.
TEST(Library, ChecksumIsCrc32OfEveryLengthAndAlignment) {
  auto bitwise = [](std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = ~0u;
    for (std::uint8_t b : bytes) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
  };
  const std::string check = "123456789";
  EXPECT_EQ(zq::detail::Crc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xCBF43926u);
  std::vector<std::uint8_t> bytes(70000);
  std::uint32_t state = 1;
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 16);
  for (std::size_t start : {0, 1, 7, 8})
    for (std::size_t length : {0, 1, 15, 16, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 4103, 65536}) {
      const auto piece = std::span<const std::uint8_t>(bytes).subspan(start, length);
      EXPECT_EQ(zq::detail::Crc32(piece), bitwise(piece)) << "start " << start << ", length " << length;
      const std::size_t half = length / 2 + 3 > length ? length : length / 2 + 3;
      EXPECT_EQ(zq::detail::Crc32(piece.subspan(half), zq::detail::Crc32(piece.first(half))), bitwise(piece))
          << "start " << start << ", length " << length << " in two pieces";
    }
}

// Damage the checksum cannot catch: a library whose content is wrong but
// whose CRC was recomputed, as a buggy or hostile writer would produce.
void Reseal(std::vector<std::uint8_t>& library) {
  std::span<const std::uint8_t> all(library);
  const std::uint32_t crc = zq::detail::Crc32(all.subspan(32), zq::detail::Crc32(all.first(28)));
  for (int i = 0; i < 4; ++i) library[28 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

TEST(Library, ResealedStructuralDamageIsRefused) {
  const auto library = zqtest::CompileOrDie(kSmallSet);
  ASSERT_TRUE(zq::LoadDatabase(library));
  std::size_t refused = 0, loaded = 0;
  // Every byte of the payload set to a few telling values: each either
  // yields a library that still loads and scans safely, or is refused.
  for (std::size_t at = 8; at < library.size(); ++at) {
    if (at >= 28 && at < 32) continue;
    for (std::uint8_t value : {0x00, 0x01, 0x02, 0x0F, 0x7F, 0x80, 0xF0, 0xFF}) {
      auto damaged = library;
      damaged[at] = value;
      Reseal(damaged);
      auto db = zq::LoadDatabase(damaged);
      if (!db) {
        ++refused;
        continue;
      }
      ++loaded;
      zq::Scanner scanner(db);
      const auto sample =
          zqtest::Concat({zqtest::Hex("4d5a"), zqtest::Filler(200, 0xB1), zqtest::Hex("a1a2a3a4a5a6a7a8")});
      scanner.Scan(sample, [](std::string_view name) { EXPECT_FALSE(name.empty()); });
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(loaded, 0u) << "byte values inside patterns are legitimate changes";
}

TEST(Library, ResealedSpecificLiesAreRefused) {
  const auto library = zqtest::CompileOrDie("Alpha:0:*:a1a2a3a4a5a6a7a8\n");
  auto patch = [&](std::size_t at, std::uint32_t value) {
    auto damaged = library;
    for (int i = 0; i < 4; ++i) damaged[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    Reseal(damaged);
    std::string why;
    EXPECT_FALSE(zq::LoadDatabase(damaged, &why)) << "offset " << at << " = " << value;
    return why;
  };
  EXPECT_NE(patch(8, 1).find("older engine"), std::string::npos);
  EXPECT_NE(patch(8, 4).find("version"), std::string::npos);
  patch(8, 2);  // read as version 2, the pattern totals and the index are misplaced bytes
  EXPECT_NE(patch(12, 20230230).find("date"), std::string::npos);
  patch(16, 2);           // one more signature than recorded
  patch(16, 0xFFFFFFFF);  // absurd count: refused before any allocation
  patch(20, 1);           // an alternative set that is not there
  patch(24, 0x7FFFFFFF);  // payload size beyond the file
}

}  // namespace

namespace more {

// A set that fills every table of the index: long runs of fixed bytes
// (strided windows), zero runs ending in one or two distinctive bytes
// (run-end and 8-byte windows), short runs (strided pairs and pairs at every position), pairs
// split by a wildcard, alternatives, anchored and wildcard-only patterns.
// Each kind has enough members that no table is switched off for too few.
struct TierSet {
  std::string ndb;
  std::vector<std::uint8_t> sample;  // holds a match of every unanchored pattern
};

TierSet EveryTierSet() {
  TierSet set;
  std::uint32_t state = 7;
  auto byte = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(0x41 + (state >> 16) % 0xB0);
  };
  auto hex = [](std::uint8_t b) {
    const char digits[] = "0123456789abcdef";
    return std::string{digits[b >> 4], digits[b & 15]};
  };
  // Each token: a fixed byte, "??" (one open byte) or a pair of alternatives.
  auto add = [&](const std::string& name, const std::string& offset, const std::vector<int>& shape) {
    std::string body;
    for (int kind : shape) {
      const std::uint8_t b = byte();
      if (kind == 0) {
        body += hex(b);
        set.sample.push_back(b);
      } else if (kind == 1) {
        body += "??";
        set.sample.push_back(0x90);
      } else {
        body += "(" + hex(b) + "|" + hex(static_cast<std::uint8_t>(b ^ 0x5A)) + ")";
        set.sample.push_back(b);
      }
    }
    set.ndb += name + ":0:" + offset + ":" + body + "\n";
    set.sample.insert(set.sample.end(), 5, 0x20);
  };
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    add("Run" + n, "*", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    add("Five" + n, "*", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
    add("Two" + n, "*", {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0});
    add("Split" + n, "*", {0, 1, 0, 1, 0, 1, 0, 1, 0});
    add("Alt" + n, "*", {2, 2, 1, 2, 2, 1, 0, 1, 0});
    add("Anchored" + n, "0,8", {0, 0, 0, 0, 0, 0});
    // Zeros, then one distinctive byte (the end of a run); small numbers in
    // a table.
    const std::uint8_t last = byte();
    set.ndb += "Zeros" + n + ":0:*:00000000000000" + hex(last) + "\n";
    set.sample.insert(set.sample.end(), 7, 0x00);
    set.sample.insert(set.sample.end(), {last, 0x20, 0x20, 0x20, 0x20, 0x20});
    // Eight common bytes: each 4-byte window and pair is weak, the whole
    // window is not.
    std::uint8_t common[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x65, 0x74};
    for (int k = 7; k > 0; --k) std::swap(common[k], common[byte() % (k + 1)]);
    std::string eight;
    for (std::uint8_t b : common) eight += hex(b);
    set.ndb += "Common" + n + ":0:*:" + eight + "\n";
    set.sample.insert(set.sample.end(), common, common + 8);
    set.sample.insert(set.sample.end(), 5, 0x20);
    const std::uint8_t numbers[16] = {byte(), 0, 0, 0, byte(), 0, 0, 0, byte(), 0, 0, 0, byte(), 0, 0, 0};
    std::string table;
    for (std::uint8_t b : numbers) table += hex(b);
    set.ndb += "Table" + n + ":0:*:" + table + "\n";
    set.sample.insert(set.sample.end(), numbers, numbers + 16);
    set.sample.insert(set.sample.end(), 5, 0x20);
  }
  set.ndb += "Open:0:*:4?5?6?7?8?9?\n";
  return set;
}

std::shared_ptr<const zq::Database> Rebuilt(const std::vector<std::uint8_t>& library) {
  return zq::LoadDatabase(library, nullptr, {.useStoredIndex = false});
}

// Atom segments of fixed bytes around the length up to which the stored
// index reader keeps a copy of them beside each pattern's other data, and
// one longer with wildcards.
const char kLongSegmentSet[] =
    "Fixed37:0:*:0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324f1\n"
    "Fixed38:0:*:3132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f5051525354f1f2\n"
    "Fixed39:0:*:6162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f8081828384f1f2f3\n"
    "Fixed64:0:*:"
    "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0"
    "c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0\n"
    "Open50:0:*:1122334455667788??99aabbccddeeff1021324?5465768798a9bacbdcedfe0f102030405060708090a0b0c0d0e0f00112\n";

TEST(StoredIndex, IsTheIndexBuiltOnLoad) {
  const TierSet tiers = EveryTierSet();
  for (const std::string& ndb : {std::string(kSmallSet), std::string(kLongSegmentSet), tiers.ndb}) {
    const auto library = zqtest::CompileOrDie(ndb);
    std::string why;
    const auto stored = zq::LoadDatabase(library, &why);
    const auto built = Rebuilt(library);
    ASSERT_TRUE(stored && built) << why;
    zqtest::ExpectSameIndex(*stored, *built);
    zq::Scanner a(stored), b(built);
    EXPECT_EQ(zqtest::ScanNames(a, tiers.sample), zqtest::ScanNames(b, tiers.sample));
  }
  // The set reaches every table, so the comparison above covered them all.
  const auto built = Rebuilt(zqtest::CompileOrDie(tiers.ndb));
  EXPECT_FALSE(built->strided.entries.empty());
  EXPECT_FALSE(built->stridedWide.entries.empty());
  EXPECT_FALSE(built->wideEvery.entries.empty());
  EXPECT_FALSE(built->runEnds.entries.empty());
  EXPECT_FALSE(built->stridedPairs.entries.empty());
  EXPECT_FALSE(built->pairs1.entries.empty());
  EXPECT_FALSE(built->split1.entries.empty());
  EXPECT_FALSE(built->anchoredSignatures.empty());
  EXPECT_FALSE(built->exhaustiveSignatures.empty());
  zq::Scanner scanner(built);
  EXPECT_GE(zqtest::ScanNames(scanner, tiers.sample).size(), 320u);
}

// A segment of fixed bytes has its pre-checks worked out from its bytes, by
// shortcuts: they must give what the general way, element by element,
// gives, for every atom place and size and whatever the key.
TEST(StoredIndex, FixedByteShortcutsDeriveWhatTheElementsGive) {
  std::vector<zq::detail::Element> elements;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // Some repeats, so windows and guards of equal bytes occur too.
    const auto b = static_cast<std::uint8_t>(i % 7 == 3 ? 0x41 : 0x17 * i + 5);
    bytes.push_back(b);
    elements.push_back({b, 0xFF, 0});
  }
  for (std::uint32_t length = 1; length <= bytes.size(); ++length) {
    const zq::detail::SegmentView fast{elements.data(), bytes.data(), length};
    const zq::detail::SegmentView slow{elements.data(), nullptr, length};
    const zq::detail::SegmentEnds fastEnds = zq::detail::EndsOf(fast), slowEnds = zq::detail::EndsOf(slow);
    for (std::uint32_t width : {2u, 4u, 8u}) {
      for (std::uint32_t offset = 0; offset + width <= length; ++offset) {
        for (bool shortKey : {false, true}) {
          const auto a = zq::detail::PreCheckAt(fast, fastEnds, 7, offset, width, shortKey);
          const auto b = zq::detail::PreCheckAt(slow, slowEnds, 7, offset, width, shortKey);
          const std::string where = "segment of " + std::to_string(length) + ", atom of " + std::to_string(width) +
                                    " at " + std::to_string(offset) + (shortKey ? ", short key" : "");
          EXPECT_TRUE(a.entry == b.entry) << where;
          EXPECT_TRUE(a.check == b.check) << where;
          EXPECT_TRUE(a.more == b.more) << where;
          EXPECT_EQ(a.around, b.around) << where;
          EXPECT_EQ(a.aroundFixed, b.aroundFixed) << where;
        }
      }
    }
  }
}

// The index section starts where a library without one has its 4-byte
// "no index" mark.
std::size_t IndexSectionStart(const std::string& ndb) {
  std::vector<std::uint8_t> bare;
  zq::CompileError error;
  zq::CompileOptions options;
  options.lengthRule = false;
  options.buildDate = 20240131;
  options.storeIndex = false;
  EXPECT_TRUE(zq::CompileSignatures({{"test.ndb", ndb}}, options, bare, error));
  return bare.size() - 4;
}

// A writer with a bug, or a hostile one, can store any index and seal it
// with a good checksum: each such index is refused, or finds exactly what
// the rebuilt one finds. None makes a signature go silent.
TEST(StoredIndex, ResealedDamageIsRefusedOrChangesNoHit) {
  const TierSet tiers = EveryTierSet();
  const auto library = zqtest::CompileOrDie(tiers.ndb);
  const std::size_t start = IndexSectionStart(tiers.ndb);
  ASSERT_LT(start, library.size());
  zq::Scanner reference(Rebuilt(library));
  const auto expected = zqtest::ScanNames(reference, tiers.sample);
  std::size_t refused = 0, loaded = 0;
  for (std::size_t at = start; at < library.size(); ++at) {
    const std::uint8_t original = library[at];
    // The lowest bit of every byte; a large value in every third (the
    // sanitizers make each load slow).
    for (std::uint8_t value : {static_cast<std::uint8_t>(original ^ 0x01), std::uint8_t{0xFF}}) {
      if (value == original || (value == 0xFF && at % 3 != 0)) continue;
      auto damaged = library;
      damaged[at] = value;
      Reseal(damaged);
      std::string why;
      const auto db = zq::LoadDatabase(damaged, &why);
      if (!db) {
        ++refused;
        EXPECT_NE(why.find("index"), std::string::npos) << "byte " << at << ": " << why;
        continue;
      }
      ++loaded;
      zq::Scanner scanner(db);
      ASSERT_EQ(zqtest::ScanNames(scanner, tiers.sample), expected) << "byte " << at << " = " << int(value);
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(loaded, 0u) << "an index of another layout is ignored, and a pre-check may start elsewhere";
}

// The reasons name the pattern and what is wrong with its stored choice:
// strategy, atom segment, first atom offset (4 bytes per pattern, right
// after the layout word).
TEST(StoredIndex, RefusalsNameThePatternAndTheFault) {
  const auto library = zqtest::CompileOrDie(kSmallSet);
  const std::size_t choices = IndexSectionStart(kSmallSet) + 4;
  struct Case {
    std::size_t at;
    std::uint8_t value;
    const char* says;
  };
  const Case cases[] = {
      {choices + 0, 9, "pattern 0: unknown strategy"},
      {choices + 1, 3, "pattern 0: atom segment beyond its last segment"},
      {choices + 2, 5, "pattern 0: atom outside its atom run"},
      {choices + 0, 3, "pattern 0: entry in the index of another strategy"},
      {choices + 4, 0, "pattern 1: atoms missing from its index"},
  };
  for (const Case& c : cases) {
    auto damaged = library;
    damaged[c.at] = c.value;
    Reseal(damaged);
    std::string why;
    EXPECT_FALSE(zq::LoadDatabase(damaged, &why)) << c.says;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

}  // namespace more

namespace older {

// A library as the previous engine wrote it (format version 2): no pattern
// totals after the signature records and no index section. Made from one
// without a stored index, whose extended signatures' records are
// 3 + name length bytes each.
std::vector<std::uint8_t> AsVersion2(const std::string& ndb, const std::vector<std::string>& names) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  zq::CompileOptions options;
  options.storeIndex = false;
  options.lengthRule = false;
  options.buildDate = 20240131;
  if (!zq::CompileSignatures({{"test.ndb", ndb}}, options, library, error)) {
    ADD_FAILURE() << error.ToString();
    return {};
  }
  std::size_t totals = 32 + 32 * std::size_t{library[20]} + 4;
  for (const std::string& name : names) totals += 3 + name.size();
  library.erase(library.begin() + static_cast<std::ptrdiff_t>(totals),
                library.begin() + static_cast<std::ptrdiff_t>(totals + 8));
  library.resize(library.size() - 4);  // the "no index" mark
  auto put = [&library](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) library[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put(8, 2);
  put(24, static_cast<std::uint32_t>(library.size() - 32));
  Reseal(library);
  return library;
}

TEST(StoredIndex, Version2LibrariesStillLoadAndBuildTheirIndex) {
  const auto old = AsVersion2(kSmallSet, {"Alpha", "Beta", "Gamma"});
  std::string why;
  const auto db = zq::LoadDatabase(old, &why);
  ASSERT_TRUE(db) << why;
  const zq::LibraryInfo info = zq::GetLibraryInfo(*db);
  EXPECT_EQ(info.formatVersion, 2u);
  EXPECT_FALSE(info.indexStored);
  EXPECT_EQ(info.signatureCount, 3u);
  const auto current = zq::LoadDatabase(zqtest::CompileOrDie(kSmallSet));
  ASSERT_TRUE(current);
  zqtest::ExpectSameIndex(*current, *db);
  const auto sample = zqtest::Concat({zqtest::Hex("4d5a"), zqtest::Filler(8, 0xB1), zqtest::Hex("b1b2b3b3b3b4"),
                                      zqtest::Filler(30), zqtest::Hex("a1a2a3a4a5a6a7a8")});
  zq::Scanner a(db), b(current);
  const auto names = zqtest::ScanNames(a, sample);
  EXPECT_EQ(names, zqtest::ScanNames(b, sample));
  EXPECT_FALSE(names.empty());
}

}  // namespace older
