// The .ndb compiler: what it accepts, and where it says it gave up.
#include "EngineTestSupport.h"

namespace {

// One line a compiler must refuse, with the position and the part of the message the error has to
// carry.
struct BadLine {
  const char* text;
  const char* where;  // "line:column"
  const char* what;   // part of the message
};

// Each BadLine from the instantiation below runs once through the RefusedWithLineAndColumn test.
class ParserErrors : public testing::TestWithParam<BadLine> {};

TEST_P(ParserErrors, RefusedWithLineAndColumn) {
  const BadLine& bad = GetParam();
  const std::string text = std::string("# header comment\nGood:0:*:41424344\n") + bad.text + "\n";
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  // Compilation must fail. ASSERT stops the test here, so the checks below never read an error
  // that was not filled.
  ASSERT_FALSE(zq::CompileSignatures({{"set.ndb", text}}, {}, library, error));
  const std::string message = error.ToString();
  // Calling rfind with position 0 can only match at the start, so this checks that the message
  // begins with "set.ndb:3:9: " or similar, including the trailing space.
  EXPECT_EQ(message.rfind(std::string("set.ndb:") + bad.where + ": ", 0), 0u) << message;
  // Only a fragment of the wording is pinned, so the rest of the message may change without
  // breaking these cases.
  EXPECT_NE(message.find(bad.what), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParserErrors,
    testing::Values(
        BadLine{"NoFields", "3:9", "expected ':' after the signature name"},
        BadLine{":0:*:4142", "3:1", "signature name"}, BadLine{"Bad Name:0:*:4142", "3:1", "signature name"},
        BadLine{"T:15:*:41424344", "3:3", "target type from 0 to 14"}, BadLine{"T:0:EOF+10:41424344", "3:5", "offset"},
        BadLine{"T:0:1x:4142", "3:6", "decimal digit"}, BadLine{"T:0:5,:4142", "3:7", "decimal number"},
        BadLine{"T:0:*:", "3:7", "hex signature"}, BadLine{"T:0:*:414", "3:10", "second hex digit"},
        BadLine{"T:0:*:41zz", "3:9", "unexpected 'z'"}, BadLine{"T:0:*:41 42", "3:9", "unexpected ' '"},
        BadLine{"T:0:*:{2}41", "3:7", "cannot start with a gap"},
        BadLine{"T:0:*:*41", "3:7", "cannot start with a gap"}, BadLine{"T:0:*:41{2}", "3:9", "cannot end with a gap"},
        BadLine{"T:0:*:41*", "3:9", "cannot end with a gap"}, BadLine{"T:0:*:41{5-2}42", "3:10", "minimum is larger"},
        BadLine{"T:0:*:41{2x}42", "3:11", "decimal digit"}, BadLine{"T:0:*:41{3", "3:9", "expected '}'"},
        BadLine{"T:0:*:41{-}42", "3:10", "expected '{n}'"},
        BadLine{"T:0:*:41(42)43", "3:12", "at least two alternatives"},
        BadLine{"T:0:*:4142!(42|4?)43", "3:12", "must be whole bytes"},
        BadLine{"T:0:*:41(42|43", "3:15", "expected '|' or ')'"}, BadLine{"T:0:*:41!42", "3:9", "unexpected '!'"},
        BadLine{"T:0:*:41424344:0:100:7", "3:21", "unexpected ':'"},
        BadLine{"Good:0:*:45464748", "3:1", "duplicate signature name 'Good'"},
        // Offsets, ranges, alternatives and levels of the extended format.
        BadLine{"T:0:EP*3:41424344", "3:5", "offset"}, BadLine{"T:0:S2:41424344", "3:7", "'+n'"},
        BadLine{"T:0:SEx:41424344", "3:7", "decimal digit"}, BadLine{"T:0:EP+1,:41424344", "3:10", "decimal number"},
        BadLine{"T:0:4294967295,1:41424344", "3:16", "below 4 GiB"},
        BadLine{"T:0:*:4142[1-2]4344", "3:11", "one byte at the start or end"},
        BadLine{"T:0:*:41[3-1]424344", "3:10", "minimum is larger"},
        BadLine{"T:0:*:41[1-3*424344", "3:9", "byte range"},
        BadLine{"T:0:*:4142!(4344|45)4748", "3:12", "all of one length"},
        BadLine{"T:0:*:4142!(4?44|4546)4748", "3:12", "whole bytes"},
        BadLine{"T:0:*:4142(|43)4445", "3:12", "empty alternative"},
        BadLine{"T:0:*:(41|42)(41|42)(4142|43)(4142|43)(4142|43)(4142|43)(4142|43)(4142|43)(4142|43)", "3:75",
                "more than 64 patterns"},
        BadLine{"T:0:7:41424344{1-2}4546(B)", "3:7", "boundary at the end of a signature with a variable gap"},
        BadLine{"T:0:*:41424344*(B)", "3:7", "too short"}, BadLine{"T:0:*:41424344:1x", "3:17", "decimal digit"},
        // The length rule: fixed bytes in all, and a fixed pair in each part.
        BadLine{"Oops:0:*:4d5a", "3:10", "too short"}, BadLine{"T:0:*:4d5a??", "3:7", "too short"},
        BadLine{"T:0:*:41??42??43??44", "3:7", "2 fixed bytes in a row"},
        BadLine{"T:0:*:41424344*45", "3:7", "2 fixed bytes in a row"}, BadLine{"T:0:*:4142{5}43", "3:7", "too short"},
        BadLine{"T:0:*:(4142|43)??4546", "3:7", "too short"},
        // Bytes that are not printable ASCII are shown escaped, whole.
        BadLine{"T:0:*:41\r42", "3:9", "unexpected '\\x0d'"},
        BadLine{"T:0:*:41\xc3\xa9"
                "42",
                "3:9", "unexpected '\\xc3'"},
        BadLine{"T:0:4294967296:4142", "3:5", "offset (a 32-bit number"},
        BadLine{"T:0:10,4294967290:41424344", "3:8", "offset plus MaxShift must stay below 4 GiB"}));

// Verifying a signature at one place costs at most kMaxChecks checks: 8
// bytes with fixed bits, or one byte set, each; runs of `??` cost none.
TEST(Parser, SignaturesCostlierToVerifyThanTheLimitAreRefused) {
  // Builds large bodies without writing them out by hand.
  auto repeat = [](const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  // A signature body in hex, and whether it is expected to stay within the verification cost
  // limit.
  struct Body {
    std::string hex;
    bool accepted;
  };
  // Under the cost rule, 8*1024 fixed bytes make exactly 1024 checks, and one byte more makes
  // 1025. In the set rows, the four leading fixed bytes cost one check, so 1023 sets reach 1024
  // and 1024 sets reach 1025. In the last row each segment is within the limit alone (512 and 513
  // checks), but the sum of 1025 is refused.
  const std::vector<Body> bodies = {
      {"41424344" + repeat("??", 60000) + "(45|46)", true},
      {repeat("41", 8 * 1024), true},
      {repeat("41", 8 * 1024 + 1), false},
      {"41424344" + repeat("(45|46|47)", 1023), true},
      {"41424344" + repeat("(45|46|47)", 1024), false},
      // Counted apart in each segment, and together for the signature.
      {repeat("41", 8 * 512) + "{100}" + repeat("42", 8 * 512 + 1), false},
  };
  for (const Body& body : bodies) {
    std::vector<std::uint8_t> library;
    zq::CompileError error;
    const bool compiled =
        zq::CompileSignatures({{"set.ndb", "Good:0:*:41424344\nT:0:*:" + body.hex + "\n"}}, {}, library, error);
    // Only the first 40 characters of the body are printed, since some bodies are many kilobytes
    // long.
    EXPECT_EQ(compiled, body.accepted) << body.hex.substr(0, 40) << " " << error.ToString();
    if (compiled) {
      // An accepted body must also produce a library the loader takes.
      EXPECT_NE(zq::LoadDatabase(library), nullptr);
    } else {
      // The refusal is reported where the body starts, not where the limit is crossed, and the
      // message names the limit.
      EXPECT_EQ(error.ToString().rfind("set.ndb:2:7: signature too costly to verify", 0), 0u) << error.ToString();
      EXPECT_NE(error.ToString().find("at most 1024"), std::string::npos) << error.ToString();
    }
  }
}

// Logical signatures: each line is compiled on its own, in a .ldb file.
class LogicalErrors : public testing::TestWithParam<BadLine> {};

TEST_P(LogicalErrors, RefusedWithLineAndColumn) {
  const BadLine& bad = GetParam();
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  // There is no preceding valid line here. These errors come from the logical format itself, not
  // from names colliding.
  ASSERT_FALSE(zq::CompileSignatures({{"set.ldb", std::string(bad.text) + "\n"}}, {}, library, error));
  const std::string message = error.ToString();
  EXPECT_EQ(message.rfind(std::string("set.ldb:") + bad.where + ": ", 0), 0u) << message;
  EXPECT_NE(message.find(bad.what), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LogicalErrors,
    testing::Values(BadLine{"L;Target:0;0", "1:13", "Subsig0"},
                    BadLine{"L;Target:0;0&1;41424344", "1:14", "no subsignature 1"},
                    BadLine{"L;Target:0;(0;41424344", "1:14", "expected ')'"},
                    BadLine{"L;Target:0;0&;41424344", "1:14", "expected a number"},
                    BadLine{"L;Target:0;0#;41424344", "1:13", "unexpected character"},
                    BadLine{"L;Target:0;0>2;41424344{40}45464748", "1:16", "counting the matches"},
                    BadLine{"L;Target:0;0>2;41424344*45464748", "1:16", "counting the matches"},
                    BadLine{"L;Target:0;0=2;(4142|43)44454647", "1:16", "counting the matches"},
                    BadLine{"L;Target:0;0<3;41424344", "1:12", "no subsignature matches"},
                    BadLine{"L;Target:0;0>256;41424344", "1:14", "match counts above 255"},
                    BadLine{"L;Target:0;0=0;41424344", "1:12", "no subsignature matches"},
                    BadLine{"L;Target:0;0|1=0;41424344;45464748", "1:12", "no subsignature matches"},
                    BadLine{"L;FileSize:10-20;0;41424344", "1:3", "needs 'Target:N'"},
                    BadLine{"L;Target:0,Container:CL_TYPE_ZIP;0;41424344", "1:12", "key 'Container'"},
                    BadLine{"L;Target:0,FileSize:20-10;0;41424344", "1:21", "minimum is larger"},
                    BadLine{"L;Target:0;0;0/abc/", "1:14", "PCRE"},
                    BadLine{"L;Target:0;0;41424344::z", "1:24", "unknown subsignature modifier"},
                    BadLine{"L;Target:0;0;41424344::", "1:22", "expected modifiers"},
                    BadLine{"L;Target:0;0>1;41424344::wa", "1:16", "counting the matches"},
                    BadLine{"L;Target:0;0;EP+x:41424344", "1:17", "decimal digit"},
                    BadLine{"L;Target:0;0;4142", "1:14", "too short"},
                    BadLine{"L;Target:0;0;41424344;45464748", "1:23", "subsignature 1 is not used"}));

// Hostile lines of any depth and length: each is compiled or refused at
// the column where a limit is crossed, never by running out of stack, and a
// line is judged by its length before it is parsed.
TEST(Parser, HostileLinesAreRefusedAtTheirLimitOrCompiled) {
  // Reserving first avoids repeated reallocation when building lines of up to a few megabytes.
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string text;
    text.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) text += unit;
    return text;
  };
  const std::string head = "L;Target:0;";  // the expression starts at column 12
  // A single subsignature, 41424344, that every expression refers to as 0.
  const std::string subsig = ";41424344\n";
  // One oversized or deeply nested line, labelled for the trace, with the full error text
  // expected.
  struct Hostile {
    const char* what;
    std::string line;
    const char* error;  // nullptr: compiles, loads and matches 41424344
  };
  const Hostile cases[] = {
      {"100,000 nested parentheses", head + repeat("(", 100000) + "0" + repeat(")", 100000) + subsig, nullptr},
      {"100,000 unclosed parentheses", head + repeat("(", 100000) + "0" + subsig,
       "set.ldb:1:100013: expected ')' in the logical expression"},
      {"100,000 closing parentheses too many", head + "0" + repeat(")", 100000) + subsig,
       "set.ldb:1:13: unexpected character in the logical expression"},
      {"100,000 & in a row", head + repeat("0&", 100000) + "0" + subsig,
       "set.ldb:1:131082: logical expression too long (at most 65535 subsignature references and operators)"},
      {"30,000 levels grouped from the right", head + repeat("0&(", 30000) + "0" + repeat(")", 30000) + subsig,
       nullptr},
      {"65535 nodes, the most a library stores", head + repeat("0|", 32767) + "0" + subsig, nullptr},
      // Operators group from the right: the first `|` is the last node written.
      {"65536 nodes", head + repeat("0|", 32767) + "0>0" + subsig,
       "set.ldb:1:13: logical expression too long (at most 65535 subsignature references and operators)"},
      {"a line over 1 MiB", head + "0;41424344" + repeat("??", 1 << 19) + "\n",
       "set.ldb:1:1048577: line too long (at most 1048576 bytes)"},
  };
  // SCOPED_TRACE attaches the case label to any failure inside this iteration.
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> library;
    zq::CompileError error;
    const bool compiled = zq::CompileSignatures({{"set.ldb", c.line}}, {}, library, error);
    // Refused lines must match the whole message exactly, not just a prefix.
    if (c.error) {
      EXPECT_FALSE(compiled);
      EXPECT_EQ(error.ToString(), c.error);
      continue;
    }
    // Accepted lines must also load and match, which shows the deep nesting survives into the
    // library.
    ASSERT_TRUE(compiled) << error.ToString();
    std::string why;
    auto db = zq::LoadDatabase(library, &why);
    ASSERT_TRUE(db) << why;
    zq::Scanner scanner(db);
    // The scan data puts 41424344 between zero bytes and expects exactly one match, named "L".
    EXPECT_EQ(zqtest::ScanNames(scanner, zqtest::Hex("00 41424344 00")), (std::vector<std::string>{"L"}));
  }
  // With --skip-unsupported a line too long is listed, and the rest kept.
  zq::CompileOptions options;
  // The "Long" line is 9 characters plus 1,200,000 hex digits, so it crosses the line limit. It is
  // skipped at the same column as the hard error above, and "Short" still compiles.
  options.skipUnsupported = true;
  zq::CompileReport report;
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_TRUE(zq::CompileSignatures({{"set.ndb", "Long:0:*:" + repeat("41", 600000) + "\nShort:0:*:41424344\n"}},
                                    options, library, error, &report));
  EXPECT_EQ(report.compiled, 1u);
  ASSERT_EQ(report.skipped.size(), 1u);
  EXPECT_EQ(report.skipped[0].ToString(), "set.ndb:1:1048577: line too long (at most 1048576 bytes)");
}

// Lines the engine accepts but never applies, or leaves out by level.
// A lone boundary at offset 0 stands for a byte before the data: no match
// can start there, so no pattern is left (a rule without one would make a
// library the loader refuses).
TEST(Parser, SignatureThatCanOnlyStartBeforeTheDataIsRefused) {
  // With the length rule off, the lone boundary is not refused as too short first, so the
  // start-position check is what fails.
  zq::CompileOptions options;
  options.lengthRule = false;
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  // "Edge:0:0:" is nine characters, so the body, and the error, start at column 10.
  EXPECT_FALSE(zq::CompileSignatures({{"set.ndb", "Edge:0:0:(B)\n"}}, options, library, error));
  EXPECT_EQ(error.ToString(), "set.ndb:1:10: no match can start where the offset puts it");
}

// Seven lines in two files. Four fall outside the engine's level: Later (999), Earlier (1 to 100),
// FutureSyntax (999) and L1 (999 to 1000). Now (50) and L2 (50 to 999) are inside. Together these
// expected counts put the level between 101 and 998.
TEST(Parser, LevelsAndInactiveTargetsAreCounted) {
  const std::string ndb =
      "Now:0:*:41424344:50\nLater:0:*:41424344:999\nEarlier:0:*:41424344:1:100\nHtml:3:*:41424344\n"
      "FutureSyntax:0:*:41424344~~:999\n";
  const std::string ldb = "L1;Engine:999-1000,Target:0;0;41424344\nL2;Engine:50-999,Target:0;0;41424344\n";
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  zq::CompileReport report;
  ASSERT_TRUE(zq::CompileSignatures({{"a.ndb", ndb}, {"b.ldb", ldb}}, {}, library, error, &report)) << error.ToString();
  EXPECT_EQ(report.outsideLevel, 4u);
  EXPECT_EQ(report.inactiveTarget, 1u);
  // Seven lines minus four outside the level leaves three compiled, so the one line with an
  // inactive target (Html, target 3) is both counted as inactive and compiled.
  EXPECT_EQ(report.compiled, 3u);
}

// Three lines fail for different reasons: Short is below the length rule, Bad has non-hex digits,
// and Pcre uses a PCRE subsignature. PcreFree and Fine are valid.
TEST(Parser, SkipUnsupportedListsEachLineAndKeepsTheRest) {
  const std::string ndb = "Good:0:*:41424344\nShort:0:*:4142\nPcreFree:0:*:45464748\nBad:0:*:zz\n";
  const std::string ldb = "Pcre;Target:0;0&1;41424344;0/abc/\nFine;Target:1;0&1;41424344;EP+0:45464748\n";
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  zq::CompileReport report;
  zq::CompileOptions options;
  options.skipUnsupported = true;
  ASSERT_TRUE(zq::CompileSignatures({{"a.ndb", ndb}, {"b.ldb", ldb}}, options, library, error, &report));
  // Skipped lines are listed in file order, then line order. Each entry keeps its own file name
  // and line.
  ASSERT_EQ(report.skipped.size(), 3u);
  EXPECT_EQ(report.skipped[0].ToString().rfind("a.ndb:2:", 0), 0u);
  EXPECT_EQ(report.skipped[1].ToString().rfind("a.ndb:4:", 0), 0u);
  EXPECT_EQ(report.skipped[2].ToString().rfind("b.ldb:1:", 0), 0u);
  auto db = zq::LoadDatabase(library);
  ASSERT_TRUE(db);
  std::vector<std::string> names;
  // The listing shows the kind and the offset text of each kept signature. A logical signature is
  // listed by its number of subsignatures.
  for (const auto& entry : zq::ListSignatures(*db)) names.push_back(entry.name + " " + entry.type + " " + entry.offset);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Good extended *", "PcreFree extended *", "Fine logical 2 subsignatures"}));
}

TEST(Parser, NulByteIsShownEscapedAndTheRestOfTheMessageKept) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  // The explicit length of 12 keeps the embedded NUL and what follows it: 8 bytes, the NUL, then
  // "42\n".
  ASSERT_FALSE(zq::CompileSignatures({{"nul.ndb", std::string("T:0:*:41\0"
                                                              "42\n",
                                                              12)}},
                                     {}, library, error));
  // The NUL at column 9 is shown as \x00, and the expected-token list after it is still complete.
  // The literal is split between the two '?' characters so they cannot form a trigraph.
  EXPECT_EQ(error.ToString(),
            "nul.ndb:1:9: unexpected '\\x00', expected a hex byte, '?"
            "?', a gap '{...}' or '*', '[x-y]', or '('");
}

TEST(Parser, Utf8ByteOrderMarkIsAccepted) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  // The three bytes before the first line are the UTF-8 byte order mark. They must not become part
  // of the signature name.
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
  // Comments and blank lines alone give no signatures.
  const std::vector<zq::SignatureSource> sources = {{"empty.ndb", "# only a comment\n\n"}};
  ASSERT_FALSE(zq::CompileSignatures(sources, {}, library, error));
  EXPECT_EQ(error.ToString(),
            "empty.ndb:1:1: no signatures in the source (an empty library must be asked for explicitly)");
  zq::CompileOptions options;
  // With allowEmpty the same sources give a library that loads and holds no signatures.
  options.allowEmpty = true;
  ASSERT_TRUE(zq::CompileSignatures(sources, options, library, error));
  auto db = zq::LoadDatabase(library);
  ASSERT_TRUE(db);
  EXPECT_EQ(zq::GetLibraryInfo(*db).signatureCount, 0u);
}

TEST(Parser, CommentsBlankLinesAndCrLfAreAccepted) {
  // Comments (including indented ones), blank lines, lines of only spaces, and CRLF endings mixed
  // with LF. The second signature also combines alternatives, nibble wildcards, ranges and gaps.
  const std::string text =
      "# comment\r\n\r\n   \n  # indented comment\nA:0:*:41424344\r\nB:1:10,5:(41|42)??4?4142{2-3}4344*4546\n";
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
  // The first file is valid. The error is in the second file's second line, after a leading blank
  // line.
  ASSERT_FALSE(zq::CompileSignatures({{"one.ndb", "A:0:*:41424344\n"}, {"two.ndb", "\nB:0:*:41424344:x\n"}}, {},
                                     library, error));
  // "B:0:*:41424344:" is 15 characters, so the bad level 'x' is at column 16.
  EXPECT_EQ(error.ToString().rfind("two.ndb:2:16: ", 0), 0u) << error.ToString();
}

TEST(Parser, NamesMustBeUniqueAcrossFiles) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_FALSE(
      zq::CompileSignatures({{"one.ndb", "A:0:*:41424344\n"}, {"two.ndb", "A:0:*:45464748\n"}}, {}, library, error));
  // A duplicate in another file is refused, and the message names where the first definition was.
  EXPECT_NE(error.ToString().find("first defined at one.ndb:1"), std::string::npos) << error.ToString();
}

TEST(Parser, RefusesAnInvalidBuildDate) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  zq::CompileOptions options;
  // February has no 30th day, so the date is refused even though the number has the YYYYMMDD form.
  options.buildDate = 20230230;
  EXPECT_FALSE(zq::CompileSignatures({{"a.ndb", "A:0:*:41424344\n"}}, options, library, error));
  // The message has no file position, since the error comes from the options rather than from a
  // source line.
  EXPECT_EQ(error.ToString(), "build date 20230230 is not a valid YYYYMMDD date");
}

}  // namespace
