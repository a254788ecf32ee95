/*
 * Builds the hostile benchmark cases: signature sets shaped to make matching slow, each paired
 * with a short byte unit that HostileData repeats to any size. Most cases are written in .ndb hex
 * syntax, which Tokens parses into HexToken lists and Case turns into both an .ndb line and a YARA
 * rule through the zqtest helpers. RawCase instead writes .ndb or .ldb source text directly, for
 * constructs without a token form.
 */
#include "hostile_sets.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zqbench {
namespace {

using zqtest::HexToken;

// Two hex digits at `at`, read as one byte: "4d" gives 0x4d. Nothing is checked, so the text must
// hold two hex digits there.
std::uint8_t Byte(std::string_view text, std::size_t at) {
  return static_cast<std::uint8_t>(std::strtoul(std::string(text.substr(at, 2)).c_str(), nullptr, 16));
}

// One hex digit; c | 0x20 lowers A-F to a-f, so both cases give 10 to 15.
std::uint8_t Digit(char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); }

// Tokens of an .ndb hex body; the sets below are written in that syntax.
std::vector<HexToken> Tokens(std::string_view hex) {
  using F = HexToken::GapForm;
  std::vector<HexToken> tokens;
  // Each branch consumes exactly its token and moves i past it, so the input must be well formed.
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == '*') {
      tokens.push_back(HexToken::MakeGap(F::Star, 0, 0));
      ++i;
    } else if (hex[i] == '{') {
      // Braces: {n} is exact, {-n} up to n, {n-} at least n and {n-m} a range. {0-65535} gives
      // Range(0, 65535) and {-200} gives UpTo(0, 200).
      const std::size_t close = hex.find('}', i);
      const std::string body(hex.substr(i + 1, close - i - 1));
      const std::size_t dash = body.find('-');
      const auto number = [](const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text)); };
      if (dash == std::string::npos)
        tokens.push_back(HexToken::MakeGap(F::Exact, number(body), number(body)));
      else if (dash == 0)
        tokens.push_back(HexToken::MakeGap(F::UpTo, 0, number(body.substr(1))));
      else if (dash + 1 == body.size())
        tokens.push_back(HexToken::MakeGap(F::AtLeast, number(body.substr(0, dash)), 0));
      else
        tokens.push_back(HexToken::MakeGap(F::Range, number(body.substr(0, dash)), number(body.substr(dash + 1))));
      i = close + 1;
    } else if (hex[i] == '(') {
      std::vector<std::uint8_t> values;
      // Alternatives must be single bytes. i starts at the first digit and steps by 3 (two digits
      // and a separator), and the loop stops once hex[i - 1], the char after the last pair read,
      // is ')'. For "(41|42)" it reads 41 and 42 and leaves i just past ')'.
      for (++i; hex[i - 1] != ')'; i += 3) values.push_back(Byte(hex, i));
      tokens.push_back(HexToken::MakeAlternatives(std::move(values)));
    } else if (hex.substr(i, 2) == "??") {
      tokens.push_back(HexToken::MakeAny());
      i += 2;
    } else if (hex[i + 1] == '?') {
      // "4?" puts the given digit in the high nibble: value 0x40.
      tokens.push_back(HexToken::MakeNibble(HexToken::Kind::HighNibble, static_cast<std::uint8_t>(Digit(hex[i]) << 4)));
      i += 2;
    } else if (hex[i] == '?') {
      tokens.push_back(HexToken::MakeNibble(HexToken::Kind::LowNibble, Digit(hex[i + 1])));
      i += 2;
    } else {
      tokens.push_back(HexToken::MakeByte(Byte(hex, i)));
      i += 2;
    }
  }
  return tokens;
}

std::vector<std::uint8_t> Bytes(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  // Whole pairs only; a trailing single digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(Byte(hex, i));
  return bytes;
}

// Signatures are named Hostile_0, Hostile_1, ... by position. Each one's .ndb line and YARA rule
// come from the same tokens, so both engines get the same patterns.
HostileCase Case(std::string label, const std::vector<std::string>& bodies, std::string_view unitHex) {
  HostileCase hostile;
  hostile.label = std::move(label);
  hostile.set.label = hostile.label;
  for (const std::string& body : bodies) {
    zqtest::Signature signature;
    signature.name = "Hostile_" + std::to_string(hostile.set.signatures.size());
    signature.tokens = Tokens(body);
    hostile.set.ndb += zqtest::ToNdbLine(signature) + "\n";
    hostile.set.yara += zqtest::ToYaraRule(signature);
    hostile.set.signatures.push_back(std::move(signature));
  }
  hostile.unit = Bytes(unitHex);
  return hostile;
}

// A case written directly in .ndb / .ldb source, for constructs the token
// model (and so YARA) has no form for: negated sets, byte ranges, `::i`.
HostileCase RawCase(std::string label, const std::vector<std::string>& ndbBodies,
                    const std::vector<std::string>& ldbSubsignatures, std::vector<std::uint8_t> unit) {
  HostileCase hostile;
  hostile.label = std::move(label);
  hostile.set.label = hostile.label;
  std::size_t n = 0;
  // The ndb bodies take the first numbers and the ldb subsignatures continue from there, so names
  // stay unique. Each .ldb line has target 0 and the expression 0, its one subsignature.
  for (const std::string& body : ndbBodies) hostile.set.ndb += "Hostile_" + std::to_string(n++) + ":0:*:" + body + "\n";
  for (const std::string& sub : ldbSubsignatures)
    hostile.set.ldb += "Hostile_" + std::to_string(n++) + ";Target:0;0;" + sub + "\n";
  // No YARA rules or tokens are made; signatures only gets n default entries, so its size still
  // counts the signatures.
  hostile.set.signatures.resize(n);
  hostile.unit = std::move(unit);
  return hostile;
}

std::string Repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string Hex2(unsigned value) {
  char text[3];
  // Low 8 bits as two lowercase digits; the 3-byte buffer holds them and the terminator.
  std::snprintf(text, sizeof text, "%02x", value & 0xFF);
  return text;
}

// Three distinct bytes per signature, none of them 00 or 41.
std::string Distinct(unsigned i, unsigned which) { return Hex2(0x50 + (i * 7 + which * 61) % 160); }

}  // namespace

std::vector<HostileCase> HostileCases() {
  std::vector<HostileCase> cases;
  // High nibble 4 matches every 0x40 byte, while ?5 never does because 0x40 has low nibble 0. Each
  // byte therefore opens a near-unbounded gap that never closes.
  cases.push_back(Case("nibble gap", {"4?{0-1073741823}?5"}, "40"));
  // The seven-byte prefix recurs every 8 bytes, but 88 is always followed by 11. 8899 never
  // appears, so each prefix hit searches a 65535-byte window in vain.
  cases.push_back(Case("gap fwd", {"11223344556677{0-65535}8899"}, "1122334455667788"));
  // Reversed: the short segment before the gap never occurs, while the long one after it recurs
  // every 8 bytes.
  cases.push_back(Case("gap back", {"8899{0-65535}11223344556677"}, "1122334455667788"));
  std::string sixteen = "(";
  // sixteen is (90|91|...|9f); none of those bytes is in the unit.
  for (unsigned b = 0x90; b < 0xA0; ++b) sixteen += Hex2(b) + (b < 0x9F ? "|" : ")");
  cases.push_back(Case("gap alts", {"11223344556677{0-65535}" + sixteen + "99"}, "1122334455667788"));
  // 4142 recurs every 4 bytes in 41424242, and 4143 never does.
  cases.push_back(Case("two gaps", {"4142{0-65535}4142{0-65535}4143"}, "41424242"));
  std::string chain;
  // 127 segments of 41, each followed by a 0 to 1000 byte gap, over all-41 data where every gap
  // length fits and 42 never comes.
  for (int i = 0; i < 127; ++i) chain += "41{0-1000}";
  cases.push_back(Case("127 gaps", {chain + "42"}, "41"));
  std::vector<std::string> alternatives, split;
  for (unsigned i = 0; i < 1000; ++i) {
    // Each body opens with seven zero bytes, which the all-zero data matches everywhere; Distinct
    // never yields 00, so no byte set matches.
    alternatives.push_back("00000000000000(" + Distinct(i, 0) + "|" + Distinct(i, 1) + ")(" + Distinct(i, 2) + "|" +
                           Distinct(i, 3) + ")");
    // Over all-41 data the leading 41 hits at every byte, and none of the three distinct bytes is
    // 41.
    split.push_back("41??" + Distinct(i, 0) + "??" + Distinct(i, 1) + "??" + Distinct(i, 2));
  }
  cases.push_back(Case("1000 alts", alternatives, "00"));
  cases.push_back(Case("1000 split", split, "41"));
  // Of our own: nested unbounded and bounded gaps, fixed gaps longer than a
  // segment, an up-to gap, and a long segment that fails at its last byte.
  cases.push_back(Case("star chain", {"(e2|e3)e1*e1e1*e1e1{0-50}e1e1e1e1"}, "e1"));
  // The unit has period 8. The 42 segment starts 1004 bytes after the first, which is 4 mod 8, so
  // it matches after every aligned 41 run. The 43 segment starts 3008 bytes after, which is 0 mod
  // 8, so it lands on 41s.
  cases.push_back(Case("fixed gaps", {"41414141{1000}42424242{2000}43434343"}, "4141414142424242"));
  cases.push_back(Case("up-to gap", {"31323334353637{-200}3839"}, "3132333435363738"));
  // 128 zero digits are 64 zero bytes.
  cases.push_back(Case("long segment", {std::string(128, '0') + "01"}, "00"));
  // Verification that grew with the signature: long runs of `??` in one
  // segment before a byte set, over one repeated byte that hits the atom
  // everywhere.
  cases.push_back(Case("8000 ??", {"41414141" + Repeat("??", 8000) + "(42|43)"}, "41"));
  // 60000 bytes of any between the atom and the set; the all-41 data holds no 42 or 43 to close
  // it.
  cases.push_back(Case("60000 ??", {"41414141" + Repeat("??", 60000) + "(42|43)"}, "41"));
  // Many signatures behind one atom, told apart only by what follows it:
  // nibbles right after a common pair, or bytes after a run of `??`.
  std::vector<std::string> nibbles, afterRuns;
  const char digits[] = "45ad";
  for (unsigned i = 0; i < 200; ++i) {
    std::string body = "4d5a";
    for (unsigned k = 0, code = i * 37 + 11; k < 6; ++k, code /= 3) {
      const char digit = digits[(code + k) % 4];
      body += (code + i + k) % 2 ? std::string{digit, '?'} : std::string{'?', digit};
    }
    nibbles.push_back(body);
  }
  cases.push_back(Case("200 nibbles", nibbles, "4d5a"));
  for (unsigned i = 0; i < 1000; ++i)
    afterRuns.push_back("41424344" + Repeat("??", 16 + i % 8) + Distinct(i, 0) + "??" + Distinct(i, 1) + "??" +
                        Hex2(0x41 + i % 4));
  cases.push_back(Case("1000 after ??", afterRuns, "41424344"));
  // On all-43 data the negated set and the 43 run match, and the final !(43|44) always fails.
  cases.push_back(RawCase("negated ends", {"!(41|42)434343434343!(43|44)"}, {}, std::vector<std::uint8_t>(1, 0x43)));
  // Case-insensitive subsignatures of 24, 62 and 100 'a' bytes followed by 'b', over "aA" text:
  // every byte fits the run, and 'b' never comes.
  cases.push_back(RawCase("::i on text", {}, {Repeat("61", 24) + "62::i"}, std::vector<std::uint8_t>{'a', 'A'}));
  cases.push_back(RawCase("::i 63 on text", {}, {Repeat("61", 62) + "62::i"}, std::vector<std::uint8_t>{'a', 'A'}));
  cases.push_back(RawCase("::i 101 on text", {}, {Repeat("61", 100) + "62::i"}, std::vector<std::uint8_t>{'a', 'A'}));
  // Two bodies around a [1-32] span over all-41 data: the 24-byte 41 runs fit everywhere, while 42
  // never occurs.
  cases.push_back(RawCase("[x-y] by run", {Repeat("41", 24) + "[1-32]42", "42[1-32]" + Repeat("41", 24)}, {},
                          std::vector<std::uint8_t>(1, 0x41)));
  return cases;
}

std::vector<std::uint8_t> HostileData(const HostileCase& hostile, std::size_t size) {
  std::vector<std::uint8_t> data(size);
  // The unit is tiled from offset 0, so size need not be a multiple of its length: an 8-byte unit
  // with size 20 ends after 4 bytes of the third copy. The unit must not be empty.
  for (std::size_t i = 0; i < size; ++i) data[i] = hostile.unit[i % hostile.unit.size()];
  return data;
}

}  // namespace zqbench
