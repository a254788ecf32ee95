/*
 * Prints a Signature in two syntaxes. ToNdbLine and ToYaraRule both run every token through
 * TokenText, whose flag picks upper-case hex and YARA jump syntax, and they add the offset as an
 * .ndb field or as a YARA `at`/`in` condition. The HexToken factories build the tokens that both
 * printers read.
 */
#include "signature_model.h"

#include <cstdio>
#include <utility>

namespace zqtest {
namespace {

std::string Hex2(std::uint8_t value, bool upper) {
  // Room for two digits and the terminating NUL.
  char text[3];
  std::snprintf(text, sizeof text, upper ? "%02X" : "%02x", value);
  return text;
}

// Only the low four bits index the table, so HexDigit(0x4d, false) is 'd'.
char HexDigit(unsigned nibble, bool upper) { return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[nibble & 0xF]; }

std::string NdbGap(const HexToken& token) {
  using F = HexToken::GapForm;
  // Exact and AtLeast print gapMin and UpTo prints gapMax; the bound a form does not use is never
  // printed.
  switch (token.gapForm) {
    case F::Exact:
      return "{" + std::to_string(token.gapMin) + "}";
    case F::Range:
      return "{" + std::to_string(token.gapMin) + "-" + std::to_string(token.gapMax) + "}";
    case F::UpTo:
      return "{-" + std::to_string(token.gapMax) + "}";
    case F::AtLeast:
      return "{" + std::to_string(token.gapMin) + "-}";
    case F::Star:
      return "*";
  }
  return {};
}

// YARA has no "{-m}" form; "[0-m]" means the same.
std::string YaraJump(const HexToken& token) {
  using F = HexToken::GapForm;
  switch (token.gapForm) {
    case F::Exact:
      return "[" + std::to_string(token.gapMin) + "]";
    case F::Range:
      return "[" + std::to_string(token.gapMin) + "-" + std::to_string(token.gapMax) + "]";
    case F::UpTo:
      return "[0-" + std::to_string(token.gapMax) + "]";
    case F::AtLeast:
      return "[" + std::to_string(token.gapMin) + "-]";
    case F::Star:
      return "[-]";
  }
  return {};
}

std::string TokenText(const HexToken& token, bool yara) {
  using K = HexToken::Kind;
  switch (token.kind) {
    case K::Byte:
      return Hex2(token.value, yara);
    case K::AnyByte:
      return "??";
    case K::HighNibble:
      // The high nibble comes from value >> 4, so 0x4d gives "4?". LowNibble relies on HexDigit's
      // mask and gives "?d".
      return std::string{HexDigit(token.value >> 4, yara), '?'};
    case K::LowNibble:
      return std::string{'?', HexDigit(token.value, yara)};
    case K::Alternatives: {
      std::string text = "(";
      for (std::size_t i = 0; i < token.alternatives.size(); ++i)
        text += (i ? "|" : "") + Hex2(token.alternatives[i], yara);
      return text + ")";
    }
    case K::Gap:
      return yara ? YaraJump(token) : NdbGap(token);
  }
  return {};
}

std::string NdbOffset(const SignatureOffset& offset) {
  switch (offset.kind) {
    case SignatureOffset::Kind::Anywhere:
      return "*";
    case SignatureOffset::Kind::Exact:
      return std::to_string(offset.start);
    case SignatureOffset::Kind::Range:
      return std::to_string(offset.start) + "," + std::to_string(offset.span);
  }
  return {};
}

std::string YaraCondition(const Signature& signature) {
  std::string condition;
  switch (signature.offset.kind) {
    case SignatureOffset::Kind::Anywhere:
      condition = "$a";
      break;
    case SignatureOffset::Kind::Exact:
      condition = "$a at " + std::to_string(signature.offset.start);
      break;
    case SignatureOffset::Kind::Range:
      // Both ends are inclusive, as in SignatureOffset's range, and the end is summed in 64 bits
      // so start + span cannot wrap. Example: start 100 and span 8 give "$a in (100..108)".
      condition = "$a in (" + std::to_string(signature.offset.start) + ".." +
                  std::to_string(std::uint64_t{signature.offset.start} + signature.offset.span) + ")";
      break;
  }
  // YARA's uint32() of an offset past the end is undefined, which makes the
  // whole condition false: exactly "not a PE image".
  if (signature.targetType == 1)
    condition = "uint16(0) == 0x5A4D and uint32(uint32(0x3C)) == 0x00004550 and " + condition;
  return condition;
}

}  // namespace

HexToken HexToken::MakeByte(std::uint8_t value) {
  // Kind defaults to Byte, so only the value is set.
  HexToken token;
  token.value = value;
  return token;
}

HexToken HexToken::MakeAny() {
  HexToken token;
  token.kind = Kind::AnyByte;
  return token;
}

HexToken HexToken::MakeNibble(Kind which, std::uint8_t value) {
  HexToken token;
  token.kind = which;
  token.value = value;
  return token;
}

HexToken HexToken::MakeAlternatives(std::vector<std::uint8_t> values) {
  HexToken token;
  token.kind = Kind::Alternatives;
  token.alternatives = std::move(values);
  return token;
}

// Both bounds are stored whatever the form; the printers read only the bounds the form uses.
HexToken HexToken::MakeGap(GapForm form, std::uint32_t min, std::uint32_t max) {
  HexToken token;
  token.kind = Kind::Gap;
  token.gapForm = form;
  token.gapMin = min;
  token.gapMax = max;
  return token;
}

std::string ToNdbLine(const Signature& signature) {
  std::string hex;
  for (const HexToken& token : signature.tokens) hex += TokenText(token, false);
  return signature.name + ":" + std::to_string(signature.targetType) + ":" + NdbOffset(signature.offset) + ":" + hex;
}

std::string ToYaraRule(const Signature& signature) {
  std::string hex;
  // Tokens are separated by spaces, with one left before the closing brace; the name goes in
  // unchanged as the rule identifier.
  for (const HexToken& token : signature.tokens) hex += TokenText(token, true) + " ";
  return "rule " + signature.name + " {\n  strings:\n    $a = { " + hex + "}\n  condition:\n    " +
         YaraCondition(signature) + "\n}\n";
}

}  // namespace zqtest
