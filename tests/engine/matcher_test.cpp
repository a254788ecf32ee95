// What the scanner finds: every pattern construct at the start, middle and
// end of a signature, through every lookup path (strided run, pair index,
// whole-buffer search, anchored offsets), placed at the start, middle and end
// of a buffer. Rule of the main table: each row's bytes match only the row's
// own signature, even with all rows compiled into one library.
#include <algorithm>
#include <random>
#include <set>

#include "Database.h"
#include "EngineTestSupport.h"

namespace {

using zqtest::Concat;
using zqtest::Filler;
using zqtest::Hex;

struct Row {
  const char* name;
  const char* pattern;   // hex signature, offset `*`, target type 0
  const char* matching;  // bytes that match
  const char* other;     // near miss that must not match
};

const Row kRows[] = {
    {"Bytes", "a1a2a3a4a5a6a7a8", "a1a2a3a4a5a6a7a8", "a1a2a3a4a5a6a7a9"},
    {"AnyFirst", "??b1b2b3b4b5b6b7", "00b1b2b3b4b5b6b7", "00b1b2b3b4b5b6b8"},
    {"AnyMiddle", "c1c2c3??c4c5c6c7", "c1c2c3ffc4c5c6c7", "c1c2c3c4c5c6c7"},
    {"AnyLast", "d1d2d3d4d5d6d7??", "d1d2d3d4d5d6d700", "d1d2d3d4d5d6d800"},
    {"NibbleFirst", "e?e1e2e3e4e5e6", "e9e1e2e3e4e5e6", "f9e1e2e3e4e5e6"},
    {"NibbleMiddle", "1a1b?c1d1e1f10", "1a1b7c1d1e1f10", "1a1b7d1d1e1f10"},
    {"NibbleLast", "2a2b2c2d2e2f2?", "2a2b2c2d2e2f29", "2a2b2c2d2e2f39"},
    {"AltFirst", "(3a|3b|3c)3d3e3f303132", "3b3d3e3f303132", "3e3d3e3f303132"},
    {"AltMiddle", "4a4b4c(4d|4e)4f404142", "4a4b4c4e4f404142", "4a4b4c4a4f404142"},
    {"AltLast", "5a5b5c5d5e5f50(51|52)", "5a5b5c5d5e5f5052", "5a5b5c5d5e5f5053"},
    {"FixedGap", "6a6b6c6d{3}6e6f6061", "6a6b6c6d2020206e6f6061", "6a6b6c6d20206e6f6061"},
    {"RangeGap", "7a7b7c7d{2-40}7e7f7071",
     "7a7b7c7d"
     "202020202020202020202020202020202020202020202020202020202020"
     "7e7f7071",
     "7a7b7c7d20"
     "7e7f7071"},
    {"UpToGap", "8a8b8c8d{-5}8e8f8081", "8a8b8c8d8e8f8081", "8a8b8c8d2020202020208e8f8081"},
    {"AtLeastGap", "9a9b9c9d{10-}9e9f9091",
     "9a9b9c9d"
     "2020202020202020202020202020202020202020"
     "9e9f9091",
     "9a9b9c9d202020202020202020"
     "9e9f9091"},
    {"AnyGap", "aaabacad*aeafa0a1", "aaabacad202020aeafa0a1", "aeafa0a1202020aaabacad"},
    // Only short runs of fixed bytes: found through the pair index.
    {"ShortRuns", "ba??bb??bc??bd", "ba00bb00bc00bd", "ba00bb00bc00be"},
    // A pair key with the byte after it fixed, open, half fixed, one of a
    // set, past the segment's end, or before a gap: a hit of the pair is
    // first judged by that byte.
    {"PairThenByte", "f4f5a1??b1??c1", "f4f5a100b100c1", "f4f5a200b100c1"},
    {"PairThenOpen", "f6f7??a2??b2??c2", "f6f7ffa200b200c2", "f6f7ffa200b200c3"},
    {"PairThenNibble", "f8f9a???b3??c3", "f8f9a5ffb300c3", "f8f9b5ffb300c3"},
    {"PairThenAlternatives", "fafb(a4|b4)??c4??d4", "fafbb400c400d4", "fafbe400c400d4"},
    {"PairAtSegmentEnd", "a5??b5??fcfd", "a500b500fcfd", "a500b500fcfe"},
    {"PairBeforeGap", "a6??b6??fef1{2}c6", "a600b600fef12020c6", "a600b600fef120c6"},
    // No two adjacent fixed bytes at all: tried at every start.
    {"NoFixedPair", "c?(ca|cb)?c", "c5cb1c", "c5cc1c"},
    // The first `dc dd` is followed by nothing that fits; only the second is.
    {"BacktrackBounded", "dadb{0-8}dcdd{0-4}dedf", "dadbdcdd202020202020dcdddedf",
     "dadbdcdd202020202020202020dcdddedf"},
    {"BacktrackUnbounded", "eaeb*eced{2}eeef", "eaeb20eced20ee20eced2020eeef", "eaeb20eced2020eeee"},
    // Segments verified by 8-byte checks that skip runs of `??`: a set right
    // after a skip at the segment's end, a skip at its start, nibbles and
    // sets that are a value under a mask (a letter in either case, a high
    // nibble of two values) across check boundaries, and a pattern whose
    // first hit overlaps the match and fails only at its last byte.
    {"SkipThenSetAtEnd",
     "0708090a????????????????????????????????????????"
     "(0b|0c)",
     "0708090a20202020202020202020202020202020202020200c", "0708090a20202020202020202020202020202020202020200d"},
    {"SetAfterSkipThenBytes",
     "1718191a??????????"
     "(1b|1c)1d1e",
     "1718191a20202020201c1d1e", "1718191a20202020201d1d1e"},
    {"SkipAtStart", "????????????2728292a2b2c", "0000000000002728292a2b2c", "0000000000002728292a2b2d"},
    {"NibblesAcrossChecks", "3738393a3?4??5?6c7?8??9a", "3738393a314f25a6c718009a", "3738393a314f25a6c719009a"},
    {"CaseMaskSets", "(41|61)(42|62)4748494a(4b|6b)(4?|5?)", "61424748494a6b5f", "61424748494a6b6f"},
    {"OverlappingHits", "5758575857??5758(59|5a)", "575857585758575857585a", "575857585758575857585b"},
};

std::string RowLine(const Row& row) { return std::string(row.name) + ":0:*:" + row.pattern; }

std::string AllRows() {
  std::string ndb;
  for (const Row& row : kRows) ndb += RowLine(row) + "\n";
  return ndb;
}

// The row's bytes at the start, in the middle and at the end of a buffer.
std::vector<std::vector<std::uint8_t>> Placements(const char* hex) {
  const auto core = Hex(hex);
  return {core, Concat({Filler(100), core, Filler(100)}), Concat({Filler(300), core})};
}

class MatcherRows : public testing::TestWithParam<Row> {};

TEST_P(MatcherRows, MatchesItsBytesAnywhereAndNotTheNearMiss) {
  const Row& row = GetParam();
  zq::Scanner scanner(zqtest::LoadOrDie(RowLine(row)));
  for (const auto& buffer : Placements(row.matching))
    EXPECT_EQ(zqtest::ScanNames(scanner, buffer), std::vector<std::string>{row.name});
  for (const auto& buffer : Placements(row.other)) EXPECT_TRUE(zqtest::ScanNames(scanner, buffer).empty());
}

TEST_P(MatcherRows, OnlyItsOwnSignatureMatchesAmongAllRows) {
  static const auto db = zqtest::LoadOrDie(AllRows());
  zq::Scanner scanner(db);
  const Row& row = GetParam();
  for (const auto& buffer : Placements(row.matching))
    EXPECT_EQ(zqtest::ScanNames(scanner, buffer), std::vector<std::string>{row.name});
}

TEST_P(MatcherRows, BufferOneByteShortOfAMatchFindsNothing) {
  const Row& row = GetParam();
  zq::Scanner scanner(zqtest::LoadOrDie(RowLine(row)));
  auto bytes = Hex(row.matching);
  bytes.pop_back();
  EXPECT_TRUE(zqtest::ScanNames(scanner, bytes).empty());
  bytes.erase(bytes.begin(), bytes.begin() + 1);
  EXPECT_TRUE(zqtest::ScanNames(scanner, bytes).empty());
  EXPECT_TRUE(zqtest::ScanNames(scanner, {}).empty());
}

INSTANTIATE_TEST_SUITE_P(Constructs, MatcherRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Signatures made of runs of r rare fixed bytes between open bytes are
// found through pairs; the longest stride their runs allow (r - 1) is the
// cheapest, and with it the run must be found wherever it lies relative to
// the stride, its near miss nowhere.
TEST(Matcher, PairStrideFollowsTheRunsAndMissesNoAlignment) {
  struct StrideCase {
    std::string pattern, matching, nearMiss;
    std::uint32_t stride;
  };
  const std::vector<StrideCase> cases = {
      {"a1b2c3??d4e5f6??a7b8c9",
       "a1b2c3"
       "00d4e5f6"
       "00a7b8c9",
       "a1b2c3"
       "00d4e5f6"
       "00a7b8ca",
       2},
      {"a1b2c3d4??e5f6a7b8??c9",
       "a1b2c3d4"
       "00e5f6a7b8"
       "00c9",
       "a1b2c3d4"
       "00e5f6a7b8"
       "00ca",
       3},
      {"a1b2c3d4e5??f6a7b8c9da",
       "a1b2c3d4e5"
       "00f6a7b8c9da",
       "a1b2c3d4e5"
       "00f6a7b8c9db",
       4},
  };
  for (const StrideCase& c : cases) {
    const auto database = zqtest::LoadOrDie("Strided:0:*:" + c.pattern + "\n");
    EXPECT_EQ(database->pairStride, c.stride) << c.pattern;
    EXPECT_FALSE(database->stridedPairs.entries.empty()) << c.pattern;
    zq::Scanner scanner(database);
    for (std::size_t lead = 0; lead < 2 * c.stride; ++lead) {
      const auto matching = Concat({Filler(lead), Hex(c.matching.c_str()), Filler(lead)});
      EXPECT_EQ(zqtest::ScanNames(scanner, matching), std::vector<std::string>{"Strided"}) << c.pattern << " " << lead;
      const auto nearMiss = Concat({Filler(lead), Hex(c.nearMiss.c_str()), Filler(lead)});
      EXPECT_TRUE(zqtest::ScanNames(scanner, nearMiss).empty()) << c.pattern << " " << lead;
    }
    for (const auto& buffer : Placements(c.matching.c_str()))
      EXPECT_EQ(zqtest::ScanNames(scanner, buffer), std::vector<std::string>{"Strided"}) << c.pattern;
  }
}

TEST(Matcher, LeadingAnyByteNeedsAByteBeforeTheRest) {
  zq::Scanner scanner(zqtest::LoadOrDie("Lead:0:*:??b1b2b3b4b5b6b7\n"));
  EXPECT_TRUE(zqtest::ScanNames(scanner, Hex("b1b2b3b4b5b6b7")).empty());
  EXPECT_EQ(zqtest::ScanNames(scanner, Hex("20b1b2b3b4b5b6b7")).size(), 1u);
}

TEST(Matcher, AnyByteSignatureNeedsOneByte) {
  zq::Scanner scanner(zqtest::LoadOrDie("Any:0:*:??\n"));
  EXPECT_TRUE(zqtest::ScanNames(scanner, {}).empty());
  EXPECT_EQ(zqtest::ScanNames(scanner, Hex("00")).size(), 1u);
}

TEST(Matcher, EachSignatureReportedOncePerScanInSignatureOrder) {
  zq::Scanner scanner(zqtest::LoadOrDie("Second:0:*:f5f6f7f8f9fafb\nFirst:0:*:f1f1f1f1f1f1f1f1\n"));
  // Overlapping occurrences of one, repeated occurrences of the other.
  const auto buffer =
      Concat({Hex("f5f6f7f8f9fafb"), Filler(10, 0xF1), Hex("f5f6f7f8f9fafb"), Filler(5), Hex("f5f6f7f8f9fafb")});
  const std::vector<std::string> expected = {"Second", "First"};
  EXPECT_EQ(zqtest::ScanNames(scanner, buffer), expected);
  EXPECT_EQ(zqtest::ScanNames(scanner, buffer), expected) << "a second scan reports again";
}

TEST(Matcher, FindsEveryOneOfManySignaturesSharingAnAtom) {
  std::string ndb;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "Shared.%02d:0:*:7a7b7c7d7e7f70%02x\n", i, i);
    ndb += line;
    expected.push_back(line + 0);
    expected.back().resize(9);
  }
  zq::Scanner scanner(zqtest::LoadOrDie(ndb));
  std::vector<std::uint8_t> buffer;
  for (int i = 39; i >= 0; --i) {
    const auto hit = Concat({Hex("7a7b7c7d7e7f70"), {static_cast<std::uint8_t>(i)}, Filler(3)});
    buffer.insert(buffer.end(), hit.begin(), hit.end());
  }
  EXPECT_EQ(zqtest::ScanNames(scanner, buffer), expected);
}

// Signatures that share the bytes around their atom and differ only in
// nibbles, in byte sets, or after a run of `??`, before or after the atom,
// are told apart together at each hit: every one that matches is found and
// no other, whatever their number, as a plain element-by-element match of
// every pattern at every start says. Keys of one word of entries and of
// many; buffers holding one pattern (at the very start, so that positions
// before the atom lie outside the data, and after other hits of the atom),
// its near miss, and many mutated patterns in a row.
namespace family {

struct Position {
  std::uint8_t value, mask;
  std::int16_t alternative = -1;  // a set of two bytes: value or this
  bool Accepts(std::uint8_t b) const { return (b & mask) == value || b == alternative; }
};
using Pattern = std::vector<Position>;

std::string Body(const Pattern& pattern) {
  char hex[8];
  std::string body;
  for (const Position& p : pattern) {
    std::snprintf(hex, sizeof hex, "%02x", p.value);
    if (p.alternative >= 0) {
      std::snprintf(hex, sizeof hex, "(%02x|%02x)", p.value, p.alternative);
      body += hex;
      continue;
    }
    body += p.mask == 0xFF   ? std::string(hex)
            : p.mask == 0xF0 ? std::string{hex[0], '?'}
            : p.mask == 0x0F ? std::string{'?', hex[1]}
                             : std::string("??");
  }
  return body;
}

// Four families around the atom c1c2c3c4: bytes after a run of `??`,
// nibbles, nibbles before the atom, sets of two bytes.
std::vector<Pattern> Families(int count, std::mt19937& random) {
  auto byte = [&] { return static_cast<std::uint8_t>(random()); };
  const Pattern atom = {{0xC1, 0xFF}, {0xC2, 0xFF}, {0xC3, 0xFF}, {0xC4, 0xFF}};
  std::vector<Pattern> patterns;
  for (int i = 0; i < count; ++i) {
    Pattern pattern;
    const int family = i % 4;
    if (family == 2)
      for (int k = 0; k < 3; ++k)
        pattern.push_back({static_cast<std::uint8_t>(byte() & (k % 2 ? 0x0F : 0xF0)),
                           static_cast<std::uint8_t>(k % 2 ? 0x0F : 0xF0)});
    pattern.insert(pattern.end(), atom.begin(), atom.end());
    if (family == 0)
      for (int k = 0; k < 12 + i % 5; ++k) pattern.push_back({0, 0});
    for (int k = 0; k < 3; ++k) {  // no two fixed bytes in a row: the atom stays the only run
      const std::uint8_t mask = family == 1 ? (k % 2 ? 0xF0 : 0x0F) : 0xFF;
      if (k > 0 && family != 1) pattern.push_back({0, 0});
      const auto value = static_cast<std::uint8_t>(byte() & mask);
      const auto other = static_cast<std::uint8_t>(value ^ (1 + byte() % 255));
      pattern.push_back({value, mask, static_cast<std::int16_t>(family == 3 ? other : -1)});
    }
    patterns.push_back(pattern);
  }
  return patterns;
}

bool Matches(const Pattern& pattern, const std::vector<std::uint8_t>& buffer) {
  for (std::size_t start = 0; start + pattern.size() <= buffer.size(); ++start) {
    std::size_t k = 0;
    while (k < pattern.size() && pattern[k].Accepts(buffer[start + k])) ++k;
    if (k == pattern.size()) return true;
  }
  return false;
}

std::vector<std::string> Expected(const std::vector<Pattern>& patterns, const std::vector<std::uint8_t>& buffer) {
  std::vector<std::string> expected;
  for (std::size_t j = 0; j < patterns.size(); ++j)
    if (Matches(patterns[j], buffer)) expected.push_back("Family" + std::to_string(j));
  std::sort(expected.begin(), expected.end());
  return expected;
}

}  // namespace family

TEST(Matcher, ManySignaturesDifferingOnlyAwayFromTheirAtomAreToldApartTogether) {
  using family::Pattern;
  for (const int count : {150, 900}) {
    std::mt19937 random(7);
    auto byte = [&] { return static_cast<std::uint8_t>(random()); };
    const std::vector<Pattern> patterns = family::Families(count, random);
    std::string ndb;
    for (std::size_t i = 0; i < patterns.size(); ++i)
      ndb += "Family" + std::to_string(i) + ":0:*:" + family::Body(patterns[i]) + "\n";
    const auto database = zqtest::LoadOrDie(ndb);
    const std::size_t filters =
        database->stridedPairs.filters.size() + database->pairs1.filters.size() + database->strided.filters.size();
    ASSERT_GT(filters, 0u) << "the shared key is told apart by the key filter";
    zq::Scanner scanner(database);
    auto own = [&](const Pattern& pattern) {
      std::vector<std::uint8_t> bytes;
      for (const auto& p : pattern) bytes.push_back(static_cast<std::uint8_t>(p.value | (byte() & ~p.mask)));
      return bytes;
    };
    auto scanned = [&](const std::vector<std::uint8_t>& buffer) {
      auto found = zqtest::ScanNames(scanner, buffer);
      std::sort(found.begin(), found.end());
      return found;
    };
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      const std::vector<std::uint8_t> bytes = own(patterns[i]);
      for (int miss = 0; miss < 2; ++miss) {
        std::vector<std::uint8_t> tried = bytes;
        if (miss) tried.back() = static_cast<std::uint8_t>(tried.back() ^ 0x11);
        for (const auto& buffer : {tried, Concat({Hex("c1c2c3c4c1c2c3c4"), tried, Hex("c1c2c3c4")})}) {
          const auto expected = family::Expected(patterns, buffer);
          EXPECT_EQ(scanned(buffer), expected) << count << " patterns: pattern " << i << (miss ? " near miss" : "");
          if (!miss)
            EXPECT_TRUE(std::find(expected.begin(), expected.end(), "Family" + std::to_string(i)) != expected.end());
        }
      }
    }
    // Patterns with one byte changed half of the time, back to back: most
    // hits leave several entries for part of the walk.
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> buffer;
      for (int piece = 0; piece < 40; ++piece) {
        std::vector<std::uint8_t> bytes = own(patterns[random() % patterns.size()]);
        if (random() % 2) bytes[random() % bytes.size()] = byte();
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
      }
      EXPECT_EQ(scanned(buffer), family::Expected(patterns, buffer)) << count << " patterns: round " << round;
    }
  }
}

// Signatures under one atom key are told apart by quick checks of a few
// windows (beside the atom, at either end of its segment) before the
// matcher runs; a key with many entries is searched by one of them. Each
// row differs from the others only away from the shared run, in an exact
// byte, a nibble, a set of alternatives or after an open byte, near or far
// from the run; its near miss differs in one byte. Placed at the start, in
// the middle and at the end of a buffer, so that windows also reach past
// either end.
TEST(Matcher, SignaturesSharingAnAtomAreToldApartAtEitherEnd) {
  struct SharedRow {
    std::string pattern, matching, nearMiss;
  };
  const std::string many = "7a7b7c7d7e7f7071";  // a run shared by more rows than a key lists one by one
  const std::string few = "6a6b6c6d6e6f6061";
  const std::string far = std::string(33000 * 2, '7');  // beyond the reach of an entry's hot window
  std::string anyFar;                                   // as far, costing no check
  for (int i = 0; i < 33000; ++i) anyFar += "??";
  const std::vector<SharedRow> rows = {
      {many + "a0a1a2a3a4a5a6a7a8", many + "a0a1a2a3a4a5a6a7a8", many + "a0a1a2a3a4a5a6a7a9"},
      {many + "a0a1a2a3a4a5a6a7b8", many + "a0a1a2a3a4a5a6a7b8", many + "a0a1a2a3a4a5a6a7b9"},
      {many + "a0a1a2a3a4a5a6a7c?", many + "a0a1a2a3a4a5a6a7c5", many + "a0a1a2a3a4a5a6a7d5"},
      {many + "a0a1a2a3a4a5a6a7(d1|d2)", many + "a0a1a2a3a4a5a6a7d2", many + "a0a1a2a3a4a5a6a7d3"},
      {many + "a0a1a2a3a4a5a6??e8", many + "a0a1a2a3a4a5a600e8", many + "a0a1a2a3a4a5a600e9"},
      {"b0b1b2b3" + many, "b0b1b2b3" + many, "b9b1b2b3" + many},
      {"c?b1b2b3" + many, "c5b1b2b3" + many, "d5b1b2b3" + many},
      {"(e1|e2)b1b2b3" + many, "e2b1b2b3" + many, "e3b1b2b3" + many},
      {many + "f0", many + "f0", many + "f1"},
      {many + "f2f3", many + "f2f3", many + "f2f4"},
      {"f5f6" + many + "f7", "f5f6" + many + "f7", "f5f6" + many + "f8"},
      {many + std::string(80, '5') + "56", many + std::string(80, '5') + "56", many + std::string(80, '5') + "57"},
      {few + "a8", few + "a8", few + "a9"},
      {"b0" + few, "b0" + few, "b1" + few},
      {few + std::string(80, '5') + "c?", few + std::string(80, '5') + "c6", few + std::string(80, '5') + "d6"},
      {few + anyFar + "78", few + far + "78", few + far + "79"},
  };
  std::string ndb;
  for (std::size_t i = 0; i < rows.size(); ++i) ndb += "Shared" + std::to_string(i) + ":0:*:" + rows[i].pattern + "\n";
  zq::Scanner scanner(zqtest::LoadOrDie(ndb));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string> own = {"Shared" + std::to_string(i)};
    for (const auto& buffer : Placements(rows[i].matching.c_str()))
      EXPECT_EQ(zqtest::ScanNames(scanner, buffer), own) << rows[i].pattern;
    for (const auto& buffer : Placements(rows[i].nearMiss.c_str()))
      EXPECT_TRUE(zqtest::ScanNames(scanner, buffer).empty()) << rows[i].pattern << " near miss";
  }
}

struct OffsetCase {
  const char* offset;
  std::size_t at;  // where the pattern is placed
  bool matches;
};

class Offsets : public testing::TestWithParam<OffsetCase> {};

TEST_P(Offsets, MatchStartMustLieInTheWindow) {
  const OffsetCase& c = GetParam();
  // The same pattern through every path: a strided run, short runs, no pair.
  for (const char* pattern : {"b8b9babbbcbdbebf", "b8??b9??ba", "b?(b9|ba)"}) {
    zq::Scanner scanner(zqtest::LoadOrDie(std::string("Placed:0:") + c.offset + ":" + pattern + "\n"));
    std::string hex(pattern);
    for (char& ch : hex)
      if (ch == '?') ch = '0';
    if (hex[0] == 'b' && hex[2] == '(') hex = "b0b9";
    const auto buffer = Concat({Filler(c.at), Hex(hex), Filler(20)});
    EXPECT_EQ(zqtest::ScanNames(scanner, buffer).size(), c.matches ? 1u : 0u) << pattern << " at " << c.at;
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, Offsets,
                         testing::Values(OffsetCase{"10", 10, true}, OffsetCase{"10", 9, false},
                                         OffsetCase{"10", 11, false}, OffsetCase{"10,5", 15, true},
                                         OffsetCase{"10,5", 16, false}, OffsetCase{"0", 0, true},
                                         OffsetCase{"0,1000", 1000, true}, OffsetCase{"0,1000", 1001, false},
                                         OffsetCase{"500,10", 505, true}, OffsetCase{"500,10", 100, false}));

// A PE image as far as target type 1 cares: "MZ", e_lfanew at 0x3C, "PE\0\0".
std::vector<std::uint8_t> PeImage(std::uint32_t lfanew, const char* signature, std::size_t size = 0x200) {
  std::vector<std::uint8_t> image(size, 0);
  image[0] = 'M';
  image[1] = 'Z';
  for (int i = 0; i < 4; ++i) image[0x3C + i] = static_cast<std::uint8_t>(lfanew >> (8 * i));
  if (std::uint64_t{lfanew} + 4 <= size) std::copy_n(signature, 4, image.begin() + lfanew);
  return image;
}

TEST(TargetType, PeSignaturesOnlyMatchPeImages) {
  zq::Scanner scanner(zqtest::LoadOrDie("InPe:1:*:c8c9cacbcccdcecf\nAnywhere:0:*:d8d9dadbdcdddedf\n"));
  const auto payload = Hex("c8c9cacbcccdcecfd8d9dadbdcdddedf");
  auto withPayload = [&](std::vector<std::uint8_t> image) {
    std::copy(payload.begin(), payload.end(), image.begin() + 0x100);
    return zqtest::ScanNames(scanner, image);
  };
  const std::vector<std::string> both = {"InPe", "Anywhere"}, anyOnly = {"Anywhere"};
  EXPECT_EQ(withPayload(PeImage(0x80, "PE\0\0")), both);
  EXPECT_EQ(withPayload(PeImage(0x80, "PE\0\1")), anyOnly);
  EXPECT_EQ(withPayload(PeImage(0x1FC, "PE\0\0")), both) << "header in the last four bytes";
  EXPECT_EQ(withPayload(PeImage(0x1FD, "PE\0\0")), anyOnly) << "e_lfanew past the end";
  EXPECT_EQ(withPayload(PeImage(0xFFFFFFFF, "PE\0\0")), anyOnly);
  auto noMz = PeImage(0x80, "PE\0\0");
  noMz[0] = 'N';
  EXPECT_EQ(withPayload(noMz), anyOnly);
  EXPECT_TRUE(zqtest::ScanNames(scanner, Hex("4d5a")).empty()) << "too short to hold e_lfanew";
}

TEST(Matcher, ManyGapsDoNotMultiplyTheWork) {
  // Every pair of E1 bytes is a candidate, and the first element never
  // matches: without memoised failures each candidate would search the whole
  // buffer once per way of placing the bounded gap, and never finish.
  zq::Scanner scanner(zqtest::LoadOrDie("Chain:0:*:(e2|e3)e1*e1e1*e1e1{0-50}e1e1e1e1\n"));
  EXPECT_TRUE(zqtest::ScanNames(scanner, Filler(200000, 0xE1)).empty());
  auto hit = Filler(200000, 0xE1);
  hit[0] = 0xE3;
  EXPECT_EQ(zqtest::ScanNames(scanner, hit).size(), 1u);
}

// Every gap form at its limits, with the atom before the gap (the gap is
// crossed forwards), after it (backwards), and with no atom at all (every
// start tried): `distance` filler bytes separate the two sides.
struct GapCase {
  const char* gap;
  std::size_t distance;
  bool matches;
};

class GapLimits : public testing::TestWithParam<GapCase> {};

TEST_P(GapLimits, MatchesExactlyTheDistancesTheGapAllows) {
  const GapCase& c = GetParam();
  struct Shape {
    const char* left;
    const char* right;
  };
  for (const Shape shape :
       {Shape{"a1a2a3a4a5a6a7a8", "b1b2"}, Shape{"b1b2", "a1a2a3a4a5a6a7a8"}, Shape{"c1??c2", "c3??c4"}}) {
    zq::Scanner scanner(zqtest::LoadOrDie(std::string("Gap:0:*:") + shape.left + c.gap + shape.right + "\n"));
    std::string left(shape.left), right(shape.right);
    for (std::string* side : {&left, &right})
      for (char& ch : *side)
        if (ch == '?') ch = '0';
    // The right side also sits just past the allowed window, where it must
    // not help: only the placement at `distance` counts.
    const auto buffer = Concat({Filler(7), Hex(left), Filler(c.distance), Hex(right), Filler(7)});
    EXPECT_EQ(zqtest::ScanNames(scanner, buffer).size(), c.matches ? 1u : 0u)
        << shape.left << c.gap << shape.right << " across " << c.distance;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, GapLimits,
                         testing::Values(GapCase{"{5}", 4, false}, GapCase{"{5}", 5, true}, GapCase{"{5}", 6, false},
                                         GapCase{"{40}", 39, false}, GapCase{"{40}", 40, true},
                                         GapCase{"{40}", 41, false}, GapCase{"{40-50}", 39, false},
                                         GapCase{"{40-50}", 40, true}, GapCase{"{40-50}", 50, true},
                                         GapCase{"{40-50}", 51, false}, GapCase{"{-50}", 0, true},
                                         GapCase{"{-50}", 50, true}, GapCase{"{-50}", 51, false},
                                         GapCase{"{40-}", 39, false}, GapCase{"{40-}", 40, true},
                                         GapCase{"{40-}", 5000, true}, GapCase{"*", 0, true}, GapCase{"*", 5000, true},
                                         GapCase{"{0-1073741823}", 0, true}, GapCase{"{0-1073741823}", 5000, true},
                                         GapCase{"{1073741823-}", 5000, false}, GapCase{"????", 1, false},
                                         GapCase{"????", 2, true}, GapCase{"{0}", 0, true}, GapCase{"{0}", 1, false}));

// Atoms hitting every few bytes switch the matcher to one eager pass; what
// it decides must not change: a match at the very end is found, one byte
// too far is not.
std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(Matcher, AtomHittingEverywhereStillDecidesExactly) {
  struct Case {
    std::string pattern;
    std::string unit;  // repeated 4000 times
    std::string tail;  // then this
    bool matches;
  };
  const Case cases[] = {
      {"11223344556677{0-100}8899", "1122334455667788",
       "1122334455667720"
       "8899",
       true},
      {"11223344556677{0-100}8899", "1122334455667788", "11223344556677" + std::string(202, '2') + "8899", false},
      {"8899{0-100}11223344556677", "1122334455667788",
       "8899"
       "11223344556677",
       true},
      {"4142{0-50}4142{0-50}4143", "41424242", "4143", true},
      {"4142{0-50}4142{0-50}4143", "41424242", std::string(102, '2') + "4143", false},
      {"41{0-3}41{0-3}41{0-3}42", "41", "42", true},
      {"41{0-3}41{0-3}41{0-3}42", "41",
       "20202020"
       "42",
       false},
      {"(e2|e3)e1*e1e1*e1e1{0-5}e1e1e1e1", "e1", "e3e1e1", false},
      {"41??c5??c6??c7", "41", "4100c500c600c8", false},
      {"41??c5??c6??c7", "41", "4100c500c600c7", true},
      // Chains of fixed gaps (long enough to keep the segments apart), the
      // last segment ending at the buffer's end, one byte short of it, or
      // one byte off in a gap.
      {"41414141{40}42424242{44}43434343", "4141414142424242",
       "41414141" + std::string(80, '2') + "42424242" + std::string(88, '2') + "43434343", true},
      {"41414141{40}42424242{44}43434343", "4141414142424242",
       "41414141" + std::string(80, '2') + "42424242" + std::string(88, '2') + "434343", false},
      {"41414141{40}42424242{44}43434343", "4141414142424242",
       "41414141" + std::string(80, '2') + "42424242" + std::string(90, '2') + "43434343", false},
      {"41414141{40}42{40}43{40}44", "4141414142424242",
       "41414141" + std::string(80, '2') + "42" + std::string(80, '2') + "43" + std::string(80, '2') + "44", true},
      {"41414141{40}42{40}43{40}44", "4141414142424242",
       "41414141" + std::string(80, '2') + "42" + std::string(78, '2') + "43" + std::string(80, '2') + "44", false},
      {"41414141{0}42424242{0}43434343", "4141414142424242", "414141414242424243434343", true},
      {"41414141{0}42424242{0}43434343", "4141414142424242", "4141414142424242434343", false},
      // The fixed gap before the atom, crossed backwards.
      {"4343{40}41414141", "41414141", "4343" + std::string(80, '2') + "41414141", true},
      {"4343{40}41414141", "41414141", "4343" + std::string(78, '2') + "41414141", false},
      // Sets at both ends, as `::i` gives: the atom hits at every byte and
      // the pass walks them all. Segments that fit 32 and 64 bits and one
      // that does not; a match ending at the buffer's end, one a byte short;
      // sets and `??` past the first element.
      {"6?" + Repeat("61", 23) + "(62|42)", "61616161", "62", true},
      {"6?" + Repeat("61", 23) + "(62|42)", "61616161", "6361", false},
      {"6?" + Repeat("61", 30) + "(62|63)", "61616161", "6320", true},
      {"6?" + Repeat("61", 62) + "(62|42)", "61616161", "62", true},
      {"6?" + Repeat("61", 62) + "(62|42)", "61616161", "61", false},
      {"6?" + Repeat("61", 40) + "????6?(62|42)", "61616161", "20206162", true},
      {"6?" + Repeat("61", 40) + "????6?(62|42)", "61616161", "2062", false},
      {"6?" + Repeat("61", 63) + "(62|42)", "61616161", "62", true},
      {"6?" + Repeat("61", 63) + "(62|42)", "61616161", "63", false},
      // Longer segments, their state over several words: the bits carried
      // across each word's top, 128 elements filling two words exactly and
      // 129 spilling into a third, a match whose last byte is missing.
      {"6?" + Repeat("61", 99) + "(62|42)", "61616161", "62", true},
      {"6?" + Repeat("61", 99) + "(62|42)", "61616161", "61", false},
      {"6?" + Repeat("61", 126) + "(62|42)", "61616161", "42", true},
      {"6?" + Repeat("61", 127) + "(62|42)", "61616161", "62", true},
      {"6?" + Repeat("61", 127) + "(62|42)", "61616161", "63", false},
      {"6?" + Repeat("61", 90) + "????6?" + Repeat("61", 60) + "(62|42)6?", "61616161", "6263", true},
      {"6?" + Repeat("61", 90) + "????6?" + Repeat("61", 60) + "(62|42)6?", "61616161", "62", false},
      {"6?" + Repeat("61", 300) + "(62|42)", Repeat("61", 8), "20" + Repeat("61", 301) + "62", true},
      {"6?" + Repeat("61", 300) + "(62|42)", Repeat("61", 8), "20" + Repeat("61", 299) + "62", false},
  };
  for (const Case& c : cases) {
    zq::Scanner scanner(zqtest::LoadOrDie("Hot:0:*:" + c.pattern + "\n"));
    std::vector<std::uint8_t> buffer;
    const auto unit = Hex(c.unit);
    for (int i = 0; i < 4000; ++i) buffer.insert(buffer.end(), unit.begin(), unit.end());
    const auto tail = Hex(c.tail);
    buffer.insert(buffer.end(), tail.begin(), tail.end());
    EXPECT_EQ(zqtest::ScanNames(scanner, buffer).size(), c.matches ? 1u : 0u) << c.pattern << " then " << c.tail;
  }
}

TEST(Matcher, SeveralScannersShareOneDatabase) {
  auto db = zqtest::LoadOrDie("Shared:0:*:a1a2a3a4a5a6a7a8\n");
  zq::Scanner first(db), second(db);
  EXPECT_EQ(zqtest::ScanNames(first, Hex("a1a2a3a4a5a6a7a8")).size(), 1u);
  EXPECT_TRUE(zqtest::ScanNames(second, Hex("a1a2a3a4a5a6a7")).empty());
  EXPECT_EQ(zqtest::ScanNames(second, Hex("20a1a2a3a4a5a6a7a8")).size(), 1u);
}

}  // namespace
