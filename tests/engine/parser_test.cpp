// The .ndb compiler: what it accepts, and where it says it gave up.
#include "EngineTestSupport.h"

namespace {

struct BadLine {
  const char* text;
  const char* where;  // "line:column"
  const char* what;   // part of the message
};

class ParserErrors : public testing::TestWithParam<BadLine> {};

TEST_P(ParserErrors, RefusedWithLineAndColumn) {
  const BadLine& bad = GetParam();
  const std::string text = std::string("# header comment\nGood:0:*:41424344\n") + bad.text + "\n";
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_FALSE(zq::CompileSignatures({{"set.ndb", text}}, {}, library, error));
  const std::string message = error.ToString();
  EXPECT_EQ(message.rfind(std::string("set.ndb:") + bad.where + ": ", 0), 0u) << message;
  EXPECT_NE(message.find(bad.what), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParserErrors,
    testing::Values(
        BadLine{"NoFields", "3:9", "expected ':' after the signature name"},
        BadLine{":0:*:4142", "3:1", "signature name"}, BadLine{"Bad Name:0:*:4142", "3:1", "signature name"},
        BadLine{"T:2:*:4142", "3:3", "target type"}, BadLine{"T:0:EOF-10:4142", "3:5", "offset"},
        BadLine{"T:0:1x:4142", "3:6", "decimal digit"}, BadLine{"T:0:5,:4142", "3:7", "decimal number"},
        BadLine{"T:0:*:", "3:7", "hex signature"}, BadLine{"T:0:*:414", "3:10", "second hex digit"},
        BadLine{"T:0:*:41zz", "3:9", "unexpected 'z'"}, BadLine{"T:0:*:41 42", "3:9", "unexpected ' '"},
        BadLine{"T:0:*:{2}41", "3:7", "cannot start with a gap"},
        BadLine{"T:0:*:*41", "3:7", "cannot start with a gap"}, BadLine{"T:0:*:41{2}", "3:9", "cannot end with a gap"},
        BadLine{"T:0:*:41*", "3:9", "cannot end with a gap"}, BadLine{"T:0:*:41{5-2}42", "3:10", "minimum is larger"},
        BadLine{"T:0:*:41{2x}42", "3:11", "decimal digit"}, BadLine{"T:0:*:41{3", "3:9", "expected '}'"},
        BadLine{"T:0:*:41{-}42", "3:10", "expected '{n}'"},
        BadLine{"T:0:*:41(42)43", "3:12", "at least two alternatives"},
        BadLine{"T:0:*:41(42|4?)43", "3:13", "only whole bytes"},
        BadLine{"T:0:*:41(42|43", "3:15", "expected '|' or ')'"}, BadLine{"T:0:*:41!(42|43)", "3:9", "unexpected '!'"},
        BadLine{"T:0:*:4142:0:100", "3:11", "unexpected ':'"},
        BadLine{"Good:0:*:45464748", "3:1", "duplicate signature name 'Good'"},
        // Bytes that are not printable ASCII are shown escaped, whole.
        BadLine{"T:0:*:41\r42", "3:9", "unexpected '\\x0d'"},
        BadLine{"T:0:*:41\xc3\xa9"
                "42",
                "3:9", "unexpected '\\xc3'"},
        BadLine{"T:0:4294967296:4142", "3:5", "offset (a 32-bit number"},
        BadLine{"T:0:10,4294967290:4142", "3:8", "offset span (offset + span must fit in 32 bits) too large"}));

TEST(Parser, NulByteIsShownEscapedAndTheRestOfTheMessageKept) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_FALSE(zq::CompileSignatures({{"nul.ndb", std::string("T:0:*:41\0"
                                                              "42\n",
                                                              12)}},
                                     {}, library, error));
  EXPECT_EQ(error.ToString(),
            "nul.ndb:1:9: unexpected '\\x00', expected a hex byte, '??', a gap '{...}' or '*', or '('");
}

TEST(Parser, Utf8ByteOrderMarkIsAccepted) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_TRUE(zq::CompileSignatures({{"bom.ndb",
                                      "\xEF\xBB\xBF"
                                      "A:0:*:41424344\n"}},
                                    {}, library, error))
      << error.ToString();
  auto db = zq::LoadDatabase(library);
  ASSERT_TRUE(db);
  EXPECT_EQ(zq::GetLibraryInfo(*db).signatureCount, 1u);
}

TEST(Parser, EmptySourcesNeedAnExplicitOption) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  const std::vector<zq::SignatureSource> sources = {{"empty.ndb", "# only a comment\n\n"}};
  ASSERT_FALSE(zq::CompileSignatures(sources, {}, library, error));
  EXPECT_EQ(error.ToString(),
            "empty.ndb:1:1: no signatures in the source (an empty library must be asked for explicitly)");
  zq::CompileOptions options;
  options.allowEmpty = true;
  ASSERT_TRUE(zq::CompileSignatures(sources, options, library, error));
  auto db = zq::LoadDatabase(library);
  ASSERT_TRUE(db);
  EXPECT_EQ(zq::GetLibraryInfo(*db).signatureCount, 0u);
}

TEST(Parser, CommentsBlankLinesAndCrLfAreAccepted) {
  const std::string text =
      "# comment\r\n\r\n   \n  # indented comment\nA:0:*:41424344\r\nB:1:10,5:(41|42)??4?{2-3}43*44\n";
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_TRUE(zq::CompileSignatures({{"a.ndb", text}}, {}, library, error)) << error.ToString();
  auto db = zq::LoadDatabase(library);
  ASSERT_TRUE(db);
  EXPECT_EQ(zq::GetLibraryInfo(*db).signatureCount, 2u);
}

TEST(Parser, ErrorNamesTheFileItIsIn) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_FALSE(zq::CompileSignatures({{"one.ndb", "A:0:*:4142\n"}, {"two.ndb", "\nB:0:*:41:\n"}}, {}, library, error));
  EXPECT_EQ(error.ToString().rfind("two.ndb:2:9: ", 0), 0u) << error.ToString();
}

TEST(Parser, NamesMustBeUniqueAcrossFiles) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_FALSE(zq::CompileSignatures({{"one.ndb", "A:0:*:4142\n"}, {"two.ndb", "A:0:*:4344\n"}}, {}, library, error));
  EXPECT_NE(error.ToString().find("first defined at one.ndb:1"), std::string::npos) << error.ToString();
}

TEST(Parser, RefusesAnInvalidBuildDate) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  zq::CompileOptions options;
  options.buildDate = 20230230;
  EXPECT_FALSE(zq::CompileSignatures({{"a.ndb", "A:0:*:4142\n"}}, options, library, error));
  EXPECT_EQ(error.ToString(), "build date 20230230 is not a valid YYYYMMDD date");
}

}  // namespace
