// The compiled library: what it records, and that any damage is refused
// without reading outside the given bytes (the sanitizers watch that).
#include "Crc32.h"
#include "EngineTestSupport.h"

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
