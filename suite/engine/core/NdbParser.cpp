// Extended (.ndb) and logical (.ldb) signature lines -> SignatureSet; the
// syntax and its limits are documented in ../FORMAT.md.
//
// Body syntax: bytes `4d`, `??`, nibbles `4?` / `?d`; gaps `{n}`, `{n-m}`,
// `{-m}`, `{n-}`, `*`; byte ranges `aa[x-y]HEXSIG` / `HEXSIG[x-y]aa`;
// alternatives `(aa|bb)`, `(6?|7?)`, `!(aa|bb)`, multi-byte `(aabb|ccdd|ee)`;
// character classes `(B)`, `(L)`, `(W)`. Single-byte alternatives and classes
// become byte sets; multi-byte alternatives expand the signature into one
// pattern per combination, all reported under the signature's name.
//
// Every pattern must pass the length rule before it is accepted: each part
// between splitting gaps (`*` and `{...}` other than `{n}` with n < 128)
// holds two fixed bytes in a row, and the pattern holds at least
// kMinFixedBytes fixed bytes in all. A signature that fails it would fire on
// a large share of all files.
#include "NdbParser.h"

#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace zq::detail {
namespace {

// Small fixed gaps are kept inside their segment as `??` positions: fewer
// segments means less backtracking and longer runs to choose atoms from.
constexpr std::uint32_t kInlineGapLimit = 32;
// `{n}` below this does not split a pattern into parts for the length rule.
constexpr std::uint32_t kSplittingGap = 128;
constexpr std::size_t kMinFixedRun = 2;
constexpr std::size_t kMinFixedBytes = 4;
// A line is refused by its length before any of it is parsed: parsing keeps
// some tens of bytes per source byte, so this bounds what one line can cost
// (room enough for the longest pattern, 65535 bytes in hex, many times over).
constexpr std::size_t kMaxLineLength = std::size_t{1} << 20;
// The library stores a logical expression's node count in 16 bits.
constexpr std::size_t kMaxExpressionNodes = 0xFFFF;

// A source byte as a message shows it: printable ASCII as itself, anything
// else (NUL, CR, bytes of UTF-8 sequences) as \xNN, so that a message is
// never cut short or garbled by what it quotes.
std::string Shown(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string(1, c);
  static const char kDigits[] = "0123456789abcdef";
  return std::string("\\x") + kDigits[b >> 4] + kDigits[b & 15];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlphanumeric(int b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }

struct Failure {
  std::size_t column = 0;  // 0-based within the line
  std::string message;
};

// A piece of a hex body before expansion.
struct Token {
  enum class Kind { Element, Gap, Range, Choice, Boundary } kind = Kind::Element;
  Element element;  // Kind::Element, Kind::Boundary (its byte set)
  std::uint32_t gapMin = 0, gapMax = 0;
  std::vector<std::vector<Element>> choices;  // Kind::Choice: two or more sequences
  std::size_t column = 0;
};

// Subsignature modifiers of logical signatures (`::iwfa`).
struct Modifiers {
  bool nocase = false;
  bool wide = false;
  bool ascii = false;
  bool fullword = false;
};

// One expanded pattern: elements and gaps, and whether it is tied to the
// start or end of the data (a boundary class at an edge that matched the
// data's edge rather than a byte).
struct Item {
  bool gap = false;
  Element element;
  std::uint32_t gapMin = 0, gapMax = 0;
  bool byteRange = false;  // `[x-y]`: ties one byte to the rest without splitting it into parts
};
struct Variant {
  std::vector<Item> items;
  bool atStart = false;
  bool atEnd = false;
  // `aa[x-y]HEXSIG` under an offset: the offset places HEXSIG, which starts
  // this many bytes after the match (one variant per gap length).
  std::uint32_t leadBack = 0;
};

// Shared state of one compilation: the deduplicated byte sets.
class SetInterner {
 public:
  explicit SetInterner(SignatureSet& set) : set_(set) {
    for (std::size_t i = 0; i < set.alternativeSets.size(); ++i)
      index_.emplace(set.alternativeSets[i], static_cast<std::uint16_t>(i));
  }
  // An element matching exactly the members of `bytes` (which has at least one).
  bool Intern(const ByteSet& bytes, Element& element) {
    int members = 0, only = 0;
    for (int b = 0; b < 256; ++b)
      if (Contains(bytes, static_cast<std::uint8_t>(b))) ++members, only = b;
    if (members == 1) {
      element = {static_cast<std::uint8_t>(only), 0xFF, 0};
      return true;
    }
    if (members == 256) {
      element = {};
      return true;
    }
    auto [it, inserted] = index_.try_emplace(bytes, static_cast<std::uint16_t>(set_.alternativeSets.size()));
    if (inserted) {
      if (set_.alternativeSets.size() == kMaxAlternativeSets) {
        index_.erase(it);
        return false;
      }
      set_.alternativeSets.push_back(bytes);
    }
    element = {0, 0, static_cast<std::uint16_t>(it->second + 1)};
    return true;
  }
  SignatureSet& set() { return set_; }
  const SignatureSet& set() const { return set_; }

 private:
  SignatureSet& set_;
  std::map<ByteSet, std::uint16_t> index_;
};

ByteSet SetOf(const Element& e, const SignatureSet& set) {
  if (e.alternatives) return set.alternativeSets[e.alternatives - 1];
  ByteSet bytes{};
  for (int b = 0; b < 256; ++b)
    if ((b & e.mask) == e.value) Insert(bytes, static_cast<std::uint8_t>(b));
  return bytes;
}

ByteSet ClassSet(char which) {
  ByteSet bytes{};
  for (int b = 0; b < 256; ++b) {
    const bool member = which == 'L' ? (b == '\r' || b == '\n') : !IsAlphanumeric(b);
    if (member) Insert(bytes, static_cast<std::uint8_t>(b));
  }
  return bytes;
}

// Parses one field of a line (a hex body, an offset, a number) and records
// the first failure with its column.
class FieldParser {
 public:
  FieldParser(std::string_view line, SetInterner& sets) : line_(line), sets_(sets) {}

  const Failure& failure() const { return failure_; }
  bool failed() const { return failed_; }
  // For the length rule: an exact byte, or a letter in either case (`::i`).
  bool CountsAsFixed(const Element& e) const {
    if (IsExact(e)) return true;
    if (!e.alternatives) return false;
    const ByteSet& bytes = sets_.set().alternativeSets[e.alternatives - 1];
    int members = 0, letter = -1;
    for (int b = 0; b < 256; ++b)
      if (Contains(bytes, static_cast<std::uint8_t>(b))) ++members, letter = b | 0x20;
    return members == 2 && letter >= 'a' && letter <= 'z' && Contains(bytes, static_cast<std::uint8_t>(letter)) &&
           Contains(bytes, static_cast<std::uint8_t>(letter - 32));
  }
  bool lengthRule = true;

  bool Fail(std::size_t column, std::string message) {
    if (!failed_) failure_ = {column, std::move(message)};
    failed_ = true;
    return false;
  }

  bool ParseNumber(std::size_t begin, std::size_t end, std::uint32_t limit, std::uint32_t& value,
                   const char* what = "number") {
    if (begin >= end) return Fail(begin, "expected a decimal number");
    std::uint64_t v = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if (line_[i] < '0' || line_[i] > '9') return Fail(i, "expected a decimal digit");
      v = v * 10 + static_cast<std::uint64_t>(line_[i] - '0');
      if (v > limit) return Fail(begin, std::string(what) + " too large (at most " + std::to_string(limit) + ")");
    }
    value = static_cast<std::uint32_t>(v);
    return true;
  }

  // `*`, `n`, `EOF-n`, `EP+n`, `EP-n`, `Sx+n`, `SEx`, `SL+n`, each but `*`
  // optionally followed by `,MaxShift`.
  bool ParseOffset(std::size_t begin, std::size_t end, OffsetSpec& offset) {
    std::string_view text = line_.substr(begin, end - begin);
    if (text == "*") return true;
    std::size_t comma = text.find(',');
    std::size_t baseEnd = comma == std::string_view::npos ? end : begin + comma;
    std::string_view base = line_.substr(begin, baseEnd - begin);
    auto starts = [&](std::string_view prefix) { return base.substr(0, prefix.size()) == prefix; };
    std::size_t numberAt = begin;
    if (!base.empty() && base[0] >= '0' && base[0] <= '9') {
      offset.kind = OffsetKind::Absolute;
    } else if (starts("EOF-")) {
      offset.kind = OffsetKind::EndOfFile, numberAt += 4;
    } else if (starts("EP+")) {
      offset.kind = OffsetKind::EntryPlus, numberAt += 3;
    } else if (starts("EP-")) {
      offset.kind = OffsetKind::EntryMinus, numberAt += 3;
    } else if (starts("SL+")) {
      offset.kind = OffsetKind::LastSection, numberAt += 3;
    } else if (starts("SE")) {
      offset.kind = OffsetKind::SectionWhole;
      std::uint32_t section = 0;
      if (!ParseNumber(begin + 2, baseEnd, 0xFFFF, section)) return false;
      offset.section = static_cast<std::uint16_t>(section);
      numberAt = baseEnd;
    } else if (starts("S") && base.size() > 1 && base[1] >= '0' && base[1] <= '9') {
      offset.kind = OffsetKind::SectionStart;
      std::size_t plus = line_.find('+', begin);
      if (plus == std::string_view::npos || plus > baseEnd)
        return Fail(baseEnd, "expected '+n' after the section number");
      std::uint32_t section = 0;
      if (!ParseNumber(begin + 1, plus, 0xFFFF, section)) return false;
      offset.section = static_cast<std::uint16_t>(section);
      numberAt = plus + 1;
    } else {
      return Fail(begin,
                  "expected an offset: '*', 'n', 'EOF-n', 'EP+n', 'EP-n', 'Sx+n', 'SEx' or 'SL+n' (with ',MaxShift')");
    }
    if (offset.kind != OffsetKind::SectionWhole &&
        !ParseNumber(numberAt, baseEnd, 0xFFFFFFFFu, offset.value,
                     "offset (a 32-bit number: matches anchored by an offset start in the first 4 GiB)"))
      return false;
    if (comma != std::string_view::npos && !ParseNumber(baseEnd + 1, end, 0xFFFFFFFFu, offset.shift, "MaxShift"))
      return false;
    if (offset.kind == OffsetKind::Absolute && offset.shift > 0xFFFFFFFFu - offset.value)
      return Fail(baseEnd + 1, "offset plus MaxShift must stay below 4 GiB");
    return true;
  }

  // The hex body in [begin, end) -> one or more patterns.
  bool ParseBody(std::size_t begin, std::size_t end, bool offsetGiven, std::vector<Variant>& variants,
                 const Modifiers& modifiers = {}) {
    if (begin == end) return Fail(begin, "expected a hex signature");
    std::vector<Token> tokens;
    std::size_t pos = begin;
    while (pos < end) {
      const char c = line_[pos];
      Token token;
      token.column = pos;
      if (c == '{' || c == '*') {
        token.kind = Token::Kind::Gap;
        token.gapMax = kUnbounded;
        if (c == '*') {
          ++pos;
        } else if (!ParseGap(pos, end, token.gapMin, token.gapMax)) {
          return false;
        }
      } else if (c == '[') {
        token.kind = Token::Kind::Range;
        if (!ParseRange(pos, end, token.gapMin, token.gapMax)) return false;
      } else if (c == '(' && pos + 2 < end && line_[pos + 2] == ')' &&
                 (line_[pos + 1] == 'B' || line_[pos + 1] == 'L' || line_[pos + 1] == 'W')) {
        token.kind = line_[pos + 1] == 'W' ? Token::Kind::Element : Token::Kind::Boundary;
        if (!Intern(ClassSet(line_[pos + 1]), token.element, pos)) return false;
        pos += 3;
      } else if (c == '(' || c == '!') {
        if (!ParseChoice(pos, end, token)) return false;
      } else if (!ParseByte(pos, end, token.element)) {
        return false;
      }
      tokens.push_back(std::move(token));
    }
    if (modifiers.nocase && !IgnoreCase(tokens)) return false;
    if (modifiers.fullword && !DelimitWords(tokens)) return false;
    std::vector<std::vector<Token>> forms;
    if (!modifiers.wide || modifiers.ascii) forms.push_back(tokens);
    if (modifiers.wide) forms.push_back(Widen(tokens));
    for (const auto& form : forms)
      if (!CheckShape(form) || !Expand(form, offsetGiven, variants)) return false;
    return true;
  }

 private:
  // `::i`: every letter also matches in the other case.
  bool IgnoreCase(std::vector<Token>& tokens) {
    const auto fold = [&](Element& e, std::size_t column) {
      if (!e.alternatives && e.mask != 0xFF) return true;  // wildcards and nibbles stay as they are
      ByteSet bytes = SetOf(e, sets_.set());
      for (int b = 'A'; b <= 'Z'; ++b) {
        const auto upper = static_cast<std::uint8_t>(b), lower = static_cast<std::uint8_t>(b + 32);
        if (Contains(bytes, upper) || Contains(bytes, lower)) Insert(bytes, upper), Insert(bytes, lower);
      }
      return Intern(bytes, e, column);
    };
    for (Token& t : tokens) {
      if (t.kind == Token::Kind::Element && !fold(t.element, t.column)) return false;
      if (t.kind == Token::Kind::Choice)
        for (auto& choice : t.choices)
          for (Element& e : choice)
            if (!fold(e, t.column)) return false;
    }
    return true;
  }

  // `::f`: the match is delimited by bytes that are not letters or digits,
  // or by the edges of the data.
  bool DelimitWords(std::vector<Token>& tokens) {
    Token boundary;
    boundary.kind = Token::Kind::Boundary;
    boundary.column = tokens.front().column;
    if (!Intern(ClassSet('B'), boundary.element, boundary.column)) return false;
    tokens.insert(tokens.begin(), boundary);
    tokens.push_back(boundary);
    return true;
  }

  // `::w`: each byte given (not the wildcards) is followed by a zero byte,
  // as ASCII text is in UTF-16LE.
  static std::vector<Token> Widen(const std::vector<Token>& tokens) {
    const auto character = [](const Element& e) { return e.alternatives != 0 || e.mask == 0xFF; };
    const Element zero{0, 0xFF, 0};
    std::vector<Token> wide;
    for (const Token& t : tokens) {
      wide.push_back(t);
      if (t.kind == Token::Kind::Element && character(t.element)) {
        Token z = t;
        z.element = zero;
        wide.push_back(z);
      } else if (t.kind == Token::Kind::Choice) {
        for (auto& choice : wide.back().choices) {
          std::vector<Element> widened;
          for (const Element& e : choice) {
            widened.push_back(e);
            if (character(e)) widened.push_back(zero);
          }
          choice = std::move(widened);
        }
      }
    }
    return wide;
  }

  bool Intern(const ByteSet& bytes, Element& element, std::size_t column) {
    if (sets_.Intern(bytes, element)) return true;
    return Fail(column, "too many distinct alternative sets");
  }

  // `{n}`, `{n-m}`, `{-m}`, `{n-}` at `pos`.
  bool ParseGap(std::size_t& pos, std::size_t end, std::uint32_t& lo, std::uint32_t& hi) {
    const std::size_t open = pos++;
    std::size_t close = line_.find('}', pos);
    if (close == std::string_view::npos || close >= end) return Fail(open, "expected '}' to close the gap");
    std::size_t dash = line_.find('-', pos);
    if (dash == std::string_view::npos || dash > close) {
      if (!ParseNumber(pos, close, kMaxGap, lo)) return false;
      hi = lo;
    } else {
      if (dash == pos && dash + 1 == close) return Fail(pos, "expected '{n}', '{n-m}', '{-m}' or '{n-}'");
      lo = 0;
      hi = kUnbounded;
      if (dash > pos && !ParseNumber(pos, dash, kMaxGap, lo)) return false;
      if (dash + 1 < close && !ParseNumber(dash + 1, close, kMaxGap, hi)) return false;
      if (lo > hi) return Fail(pos, "gap minimum is larger than its maximum");
    }
    pos = close + 1;
    return true;
  }

  // `[x-y]` at `pos`.
  bool ParseRange(std::size_t& pos, std::size_t end, std::uint32_t& lo, std::uint32_t& hi) {
    const std::size_t open = pos++;
    std::size_t close = line_.find(']', pos);
    std::size_t dash = line_.find('-', pos);
    if (close == std::string_view::npos || close >= end || dash == std::string_view::npos || dash > close)
      return Fail(open, "expected a byte range '[x-y]'");
    if (!ParseNumber(pos, dash, kMaxGap, lo) || !ParseNumber(dash + 1, close, kMaxGap, hi)) return false;
    if (lo > hi) return Fail(pos, "range minimum is larger than its maximum");
    pos = close + 1;
    return true;
  }

  bool ParseByte(std::size_t& pos, std::size_t end, Element& element) {
    const char c = line_[pos];
    if (c != '?' && HexValue(c) < 0)
      return Fail(pos, "unexpected '" + Shown(c) +
                           "', expected a hex byte, '?"
                           "?', a gap '{...}' or '*', '[x-y]', or '('");
    if (pos + 1 >= end || (line_[pos + 1] != '?' && HexValue(line_[pos + 1]) < 0))
      return Fail(pos + 1, "expected a second hex digit or '?'");
    const int high = HexValue(c), low = HexValue(line_[pos + 1]);
    element.mask = static_cast<std::uint8_t>((high >= 0 ? 0xF0 : 0) | (low >= 0 ? 0x0F : 0));
    element.value = static_cast<std::uint8_t>(((high >= 0 ? high : 0) << 4) | (low >= 0 ? low : 0));
    element.alternatives = 0;
    pos += 2;
    return true;
  }

  // `(a|b|...)` or `!(a|b|...)`, each alternative a run of bytes, nibbles
  // and `??`. One byte each: a byte set. Longer: a choice to expand.
  bool ParseChoice(std::size_t& pos, std::size_t end, Token& token) {
    const bool negated = line_[pos] == '!';
    if (negated && (pos + 1 >= end || line_[pos + 1] != '('))
      return Fail(pos, "unexpected '!', expected '!(' for negated alternatives");
    const std::size_t open = negated ? pos + 1 : pos;
    pos = open + 1;
    std::vector<std::vector<Element>> choices(1);
    for (;;) {
      if (pos >= end) return Fail(pos, "expected '|' or ')' after an alternative");
      const char c = line_[pos];
      if (c == '|' || c == ')') {
        if (choices.back().empty()) return Fail(pos, "empty alternative");
        ++pos;
        if (c == ')') break;
        choices.emplace_back();
        continue;
      }
      Element element;
      if (c != '?' && HexValue(c) < 0) return Fail(pos, "expected '|' or ')' after an alternative");
      if (!ParseByte(pos, end, element)) return false;
      choices.back().push_back(element);
    }
    if (choices.size() < 2) return Fail(pos - 1, "expected at least two alternatives");
    bool singleBytes = true, fixed = true;
    std::size_t length = choices[0].size();
    for (const auto& choice : choices) {
      singleBytes = singleBytes && choice.size() == 1;
      for (const Element& e : choice) fixed = fixed && IsExact(e);
      if (choice.size() != length) length = 0;
    }
    if (singleBytes) {
      ByteSet bytes{};
      for (const auto& choice : choices) {
        const ByteSet one = SetOf(choice[0], sets_.set());
        for (int w = 0; w < 4; ++w) bytes[w] |= one[w];
      }
      if (negated) {
        if (!fixed) return Fail(open, "negated alternatives must be whole bytes");
        for (auto& word : bytes) word = ~word;
        if (bytes == ByteSet{}) return Fail(open, "negated alternatives exclude every byte");
      }
      token.kind = Token::Kind::Element;
      return Intern(bytes, token.element, open);
    }
    token.kind = Token::Kind::Choice;
    if (negated) {
      if (!fixed || length == 0) return Fail(open, "negated alternatives must be whole bytes, all of one length");
      return NegateChoices(choices, open, token);
    }
    token.choices = std::move(choices);
    return true;
  }

  // `!(aabb|ccdd)`: any run of that length that is none of them. The
  // complement is the disjoint union, over each distinct proper prefix of the
  // alternatives, of that prefix followed by a byte that continues none of
  // them there and `??` up to the length; one choice each.
  bool NegateChoices(const std::vector<std::vector<Element>>& excluded, std::size_t column, Token& token) {
    const std::size_t length = excluded.front().size();
    std::map<std::vector<std::uint8_t>, ByteSet> continuations;
    for (const auto& alternative : excluded)
      for (std::size_t depth = 0; depth < length; ++depth) {
        std::vector<std::uint8_t> prefix;
        for (std::size_t i = 0; i < depth; ++i) prefix.push_back(alternative[i].value);
        Insert(continuations[prefix], alternative[depth].value);
      }
    token.choices.clear();
    for (const auto& [prefix, next] : continuations) {
      ByteSet others = next;
      for (auto& word : others) word = ~word;
      if (others == ByteSet{}) continue;  // every byte continues an excluded run here
      std::vector<Element> choice;
      for (std::uint8_t b : prefix) choice.push_back({b, 0xFF, 0});
      choice.emplace_back();
      if (!Intern(others, choice.back(), column)) return false;
      choice.resize(length);  // the rest: `??`
      token.choices.push_back(std::move(choice));
    }
    if (token.choices.empty()) return Fail(column, "negated alternatives exclude every byte sequence");
    return true;
  }

  bool CheckShape(const std::vector<Token>& tokens) {
    const auto isGap = [](const Token& t) { return t.kind == Token::Kind::Gap || t.kind == Token::Kind::Range; };
    if (isGap(tokens.front())) return Fail(tokens.front().column, "a signature cannot start with a gap");
    if (isGap(tokens.back())) return Fail(tokens.back().column, "a signature cannot end with a gap");
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0 && isGap(tokens[i]) && isGap(tokens[i - 1]) && tokens[i].kind == Token::Kind::Range)
        return Fail(tokens[i].column, "a byte range cannot follow a gap");
      if (tokens[i].kind != Token::Kind::Range) continue;
      const bool singleFirst = i == 1 && tokens[0].kind == Token::Kind::Element && IsExact(tokens[0].element);
      const bool singleLast =
          i + 2 == tokens.size() && tokens[i + 1].kind == Token::Kind::Element && IsExact(tokens[i + 1].element);
      if (!singleFirst && !singleLast)
        return Fail(tokens[i].column, "a byte range '[x-y]' must separate one byte at the start or end from the rest");
    }
    return true;
  }

  bool Expand(const std::vector<Token>& tokens, bool offsetGiven, std::vector<Variant>& variants) {
    const auto leadingRange = [&](std::size_t i) {
      return offsetGiven && i == 1 && tokens[i].kind == Token::Kind::Range;
    };
    std::size_t total = 1;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::size_t ways = tokens[i].kind == Token::Kind::Choice ? tokens[i].choices.size()
                         : tokens[i].kind == Token::Kind::Boundary && (i == 0 || i + 1 == tokens.size()) ? 2
                         : leadingRange(i) ? std::size_t{tokens[i].gapMax} - tokens[i].gapMin + 1
                                           : 1;
      total *= ways;
      if (total > kMaxExpansions)
        return Fail(tokens[i].column, "unsupported: the alternatives expand to more than " +
                                          std::to_string(kMaxExpansions) + " patterns");
    }
    for (std::size_t k = 0; k < total; ++k) {
      Variant variant;
      std::size_t rest = k;
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        switch (t.kind) {
          case Token::Kind::Element:
            variant.items.push_back({false, t.element});
            break;
          case Token::Kind::Gap:
          case Token::Kind::Range:
            if (leadingRange(i)) {
              const std::size_t ways = std::size_t{t.gapMax} - t.gapMin + 1;
              const auto gap = static_cast<std::uint32_t>(t.gapMin + rest % ways);
              rest /= ways;
              variant.items.push_back({true, {}, gap, gap, true});
              variant.leadBack = gap + 1;
            } else {
              variant.items.push_back({true, {}, t.gapMin, t.gapMax, t.kind == Token::Kind::Range});
            }
            break;
          case Token::Kind::Choice: {
            const auto& choice = t.choices[rest % t.choices.size()];
            rest /= t.choices.size();
            for (const Element& e : choice) variant.items.push_back({false, e});
            break;
          }
          case Token::Kind::Boundary: {
            const bool edge = i == 0 || i + 1 == tokens.size();
            const bool atEdge = edge && rest % 2 == 1;
            if (edge) rest /= 2;
            if (!atEdge) {
              variant.items.push_back({false, t.element});
              // Under an offset the offset places the first byte after a
              // leading boundary, as in the reference engine.
              if (i == 0 && offsetGiven) variant.leadBack = 1;
            } else if (i == 0) {
              variant.atStart = true;
            } else {
              variant.atEnd = true;
            }
            break;
          }
        }
      }
      // A boundary that leaves nothing else is no pattern at all.
      if (variant.items.empty()) continue;
      variants.push_back(std::move(variant));
    }
    if (variants.empty()) return Fail(tokens.front().column, "a signature needs more than boundaries");
    return true;
  }

  std::string_view line_;
  SetInterner& sets_;
  bool failed_ = false;
  Failure failure_;
};

// The length rule, and conversion of one variant into segments.
bool BuildPattern(const Variant& variant, std::size_t column, bool lengthRule, FieldParser& parser,
                  std::vector<Segment>& segments) {
  std::size_t fixedBytes = 0, run = 0, bestRunInPart = 0;
  const auto endPart = [&]() {
    if (lengthRule && bestRunInPart < kMinFixedRun)
      return parser.Fail(column, "signature too short: each part between gaps needs " + std::to_string(kMinFixedRun) +
                                     " fixed bytes in a row");
    bestRunInPart = run = 0;
    return true;
  };
  std::size_t elementCount = 0;
  bool pendingGap = false;
  std::uint32_t gapMin = 0, gapMax = 0;
  for (const Item& item : variant.items) {
    if (item.gap) {
      if (item.byteRange || (item.gapMin == item.gapMax && item.gapMax < kSplittingGap)) {
        run = 0;
      } else if (!endPart()) {
        return false;
      }
      if (!pendingGap) {
        gapMin = item.gapMin, gapMax = item.gapMax;
      } else {
        // Adjacent gaps add up; an unbounded one keeps the sum unbounded.
        if (std::uint64_t{gapMin} + item.gapMin > kMaxGap) return parser.Fail(column, "gap too large");
        gapMin += item.gapMin;
        gapMax = (gapMax == kUnbounded || item.gapMax == kUnbounded || std::uint64_t{gapMax} + item.gapMax > kMaxGap)
                     ? kUnbounded
                     : gapMax + item.gapMax;
      }
      pendingGap = true;
      continue;
    }
    if (parser.CountsAsFixed(item.element)) {
      ++fixedBytes;
      bestRunInPart = std::max(bestRunInPart, ++run);
    } else {
      run = 0;
    }
    if (++elementCount > kMaxElements)
      return parser.Fail(column, "signature too long (at most " + std::to_string(kMaxElements) + " bytes)");
    if (segments.empty()) {
      segments.emplace_back();
    } else if (pendingGap) {
      if (gapMin == gapMax && gapMin <= kInlineGapLimit) {
        if ((elementCount += gapMin) > kMaxElements) return parser.Fail(column, "signature too long");
        segments.back().elements.insert(segments.back().elements.end(), gapMin, Element{});
      } else {
        if (segments.size() == kMaxSegments)
          return parser.Fail(column, "too many gaps (at most " + std::to_string(kMaxSegments - 1) + ")");
        segments.push_back({gapMin, gapMax, {}});
      }
    }
    pendingGap = false;
    segments.back().elements.push_back(item.element);
  }
  if (!endPart()) return false;
  if (lengthRule && fixedBytes < kMinFixedBytes)
    return parser.Fail(column,
                       "signature too short: at least " + std::to_string(kMinFixedBytes) + " fixed bytes needed");
  return true;
}

// Fixed length of a pattern, or nothing when a gap varies.
std::optional<std::uint32_t> FixedLength(const std::vector<Segment>& segments) {
  std::uint64_t length = 0;
  for (const Segment& s : segments) {
    if (s.gapMin != s.gapMax) return std::nullopt;
    length += s.gapMin + s.elements.size();
  }
  if (length > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(length);
}

// The offset of a match that starts `back` bytes before where `offset`
// points. False when the offset kind cannot express it; `possible` false
// when no match can start there at all (before the start of the data).
bool MoveOffsetBack(OffsetSpec& offset, std::uint32_t back, bool& possible) {
  switch (offset.kind) {
    case OffsetKind::Absolute:
      if (offset.value < back) {
        // Starts before 0 are impossible; a float may still reach 0 and beyond.
        if (std::uint64_t{offset.value} + offset.shift < back) {
          possible = false;
          return true;
        }
        offset.shift -= back - offset.value;
        offset.value = 0;
        return true;
      }
      offset.value -= back;
      return true;
    case OffsetKind::EndOfFile:
    case OffsetKind::EntryMinus:
      if (offset.value > 0xFFFFFFFFu - back) return false;
      offset.value += back;
      return true;
    case OffsetKind::EntryPlus:
      if (offset.value >= back) {
        offset.value -= back;
      } else {
        offset.kind = OffsetKind::EntryMinus;
        offset.value = back - offset.value;
      }
      return true;
    case OffsetKind::SectionStart:
    case OffsetKind::LastSection:
      if (offset.value < back) return false;
      offset.value -= back;
      return true;
    default:
      return false;
  }
}

// Patterns of one body with their offset; a variant tied to an edge of the
// data gets the offset of that edge.
bool AddPatterns(std::size_t begin, std::size_t end, const OffsetSpec& offset, std::uint32_t rule,
                 std::uint8_t subsignature, FieldParser& parser, std::vector<SignatureDef>& patterns,
                 const Modifiers& modifiers = {}) {
  std::vector<Variant> variants;
  if (!parser.ParseBody(begin, end, offset.kind != OffsetKind::Anywhere, variants, modifiers)) return false;
  const std::size_t before = patterns.size();
  for (const Variant& variant : variants) {
    SignatureDef def;
    def.rule = rule;
    def.subsignature = subsignature;
    def.offset = offset;
    if (variant.leadBack > 0) {
      bool possible = true;
      // Section starts are not known before the scan: the window moves back there.
      if (!MoveOffsetBack(def.offset, variant.leadBack, possible)) def.offset.back = variant.leadBack;
      if (!possible) continue;
    }
    if (!BuildPattern(variant, begin, parser.lengthRule, parser, def.segments)) return false;
    std::size_t checks = 0;
    for (const Segment& segment : def.segments) checks += CheckCount(segment.elements, nullptr);
    if (checks > kMaxChecks)
      return parser.Fail(begin, "signature too costly to verify: " + std::to_string(checks) + " checks, at most " +
                                    std::to_string(kMaxChecks) + " (8 bytes with fixed bits or one byte set each)");
    if (variant.atEnd && !FixedLength(def.segments))
      return parser.Fail(begin, "unsupported: a boundary at the end of a signature with a variable gap");
    if (offset.kind == OffsetKind::Anywhere && !(variant.atStart && variant.atEnd)) {
      if (variant.atStart || variant.atEnd) {
        def.offset = {};
        def.offset.kind = variant.atStart ? OffsetKind::Absolute : OffsetKind::EndOfFile;
        if (variant.atEnd) def.offset.value = *FixedLength(def.segments);
      }
    } else {
      // The match must also start at the start / end at the end of the
      // data; a pattern tied to both is the whole data.
      if (variant.atStart && offset.kind == OffsetKind::Anywhere) def.offset.kind = OffsetKind::Absolute;
      def.offset.atStart = variant.atStart;
      def.offset.atEnd = variant.atEnd;
    }
    patterns.push_back(std::move(def));
  }
  // Every variant was dropped as starting before the data: the signature
  // could never match, and a rule without patterns is no valid library.
  if (patterns.size() == before) return parser.Fail(begin, "no match can start where the offset puts it");
  return true;
}

bool HasFixedPair(const Segment& segment) {
  for (std::size_t i = 1; i < segment.elements.size(); ++i)
    if (IsExact(segment.elements[i - 1]) && IsExact(segment.elements[i])) return true;
  return false;
}

std::size_t FindOr(std::string_view line, char c, std::size_t from) {
  std::size_t at = line.find(c, from);
  return at == std::string_view::npos ? line.size() : at;
}

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

bool IsComment(std::string_view line) {
  std::size_t first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && line[first] == '#';
}

bool EndsWith(const std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Outcome of one line.
enum class LineResult { Added, OutsideLevel, Failed };

class LineCompiler {
 public:
  LineCompiler(std::string_view line, SetInterner& sets, bool lengthRule) : line_(line), parser_(line, sets) {
    parser_.lengthRule = lengthRule;
  }

  const Failure& failure() const { return parser_.failure(); }

  // `Name:TargetType:Offset:HexSignature[:min_flevel[:max_flevel]]`
  LineResult Extended(RuleDef& rule, std::uint32_t ruleIndex, std::vector<SignatureDef>& patterns) {
    std::vector<std::size_t> colons;
    for (std::size_t i = 0; i < line_.size(); ++i)
      if (line_[i] == ':') colons.push_back(i);
    if (colons.empty()) return Failed(line_.size(), "expected ':' after the signature name");
    if (colons.size() < 2) return Failed(line_.size(), "expected ':' after the target type");
    if (colons.size() < 3) return Failed(line_.size(), "expected ':' after the offset");
    if (colons.size() > 5) return Failed(colons[5], "unexpected ':' after the maximum functionality level");
    rule.name = std::string(line_.substr(0, colons[0]));
    if (!IsValidSignatureName(rule.name))
      return Failed(0, "expected a signature name of 1 to 255 printable characters without blanks");
    if (!TargetType(colons[0] + 1, colons[1], rule.targetType)) return LineResult::Failed;
    // The level is judged first: a signature for a later engine may use
    // syntax this one does not know.
    const std::size_t bodyEnd = colons.size() > 3 ? colons[3] : line_.size();
    if (colons.size() > 3) {
      std::uint32_t minLevel = 0, maxLevel = 0xFFFFFFFFu;
      const std::size_t minEnd = colons.size() > 4 ? colons[4] : line_.size();
      if (minEnd > colons[3] + 1 && !parser_.ParseNumber(colons[3] + 1, minEnd, 0xFFFFFFFFu, minLevel))
        return LineResult::Failed;
      if (colons.size() > 4 && colons[4] + 1 < line_.size() &&
          !parser_.ParseNumber(colons[4] + 1, line_.size(), 0xFFFFFFFFu, maxLevel))
        return LineResult::Failed;
      if (minLevel > kFunctionalityLevel || maxLevel < kFunctionalityLevel) return LineResult::OutsideLevel;
    }
    OffsetSpec offset;
    if (!parser_.ParseOffset(colons[1] + 1, colons[2], offset)) return LineResult::Failed;
    if (!AddPatterns(colons[2] + 1, bodyEnd, offset, ruleIndex, 0, parser_, patterns)) return LineResult::Failed;
    return LineResult::Added;
  }

  // `Name;TargetDescription;Expression;Subsig0;Subsig1;...`
  LineResult Logical(RuleDef& rule, std::uint32_t ruleIndex, std::vector<SignatureDef>& patterns) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < line_.size(); ++i)
      if (line_[i] == ';') starts.push_back(i + 1);
    const auto fieldEnd = [&](std::size_t k) { return k + 1 < starts.size() ? starts[k + 1] - 1 : line_.size(); };
    if (starts.size() < 4) return Failed(line_.size(), "expected 'Name;TargetDescription;Expression;Subsig0;...'");
    rule.logical = true;
    rule.name = std::string(line_.substr(0, fieldEnd(0)));
    if (!IsValidSignatureName(rule.name) || rule.name.find(';') != std::string::npos)
      return Failed(0, "expected a signature name of 1 to 255 printable characters without blanks");
    const std::size_t subsignatures = starts.size() - 3;
    if (subsignatures > kMaxSubsignatures)
      return Failed(starts[3 + kMaxSubsignatures], "more than " + std::to_string(kMaxSubsignatures) + " subsignatures");
    rule.subsignatureCount = static_cast<std::uint8_t>(subsignatures);
    LineResult described = TargetDescription(starts[1], fieldEnd(1), rule);
    if (described != LineResult::Added) return described;
    if (!Expression(starts[2], fieldEnd(2), rule)) return LineResult::Failed;
    const std::uint64_t counted = CountedSubsignatures(rule.expression);
    for (std::size_t k = 0; k < subsignatures; ++k) {
      const std::size_t first = patterns.size();
      if (!Subsignature(starts[3 + k], fieldEnd(3 + k), ruleIndex, static_cast<std::uint8_t>(k), patterns))
        return LineResult::Failed;
      if (!(counted >> k & 1)) continue;
      // Matches are counted by their start, which a pattern of fixed length
      // in one segment has exactly one of.
      if (patterns.size() - first != 1 || patterns[first].segments.size() != 1 ||
          !HasFixedPair(patterns[first].segments[0]))
        return Failed(starts[3 + k], "unsupported: counting the matches of a subsignature with a gap over " +
                                         std::to_string(kInlineGapLimit) + " bytes, a variable gap or alternatives");
      patterns[first].counted = true;
    }
    std::uint64_t used = 0;
    for (const ExprNode& node : rule.expression)
      if (node.op == ExprOp::Sub) used |= std::uint64_t{1} << node.x;
    for (std::size_t k = 0; k < subsignatures; ++k)
      if (!(used >> k & 1))
        return Failed(starts[3 + k], "subsignature " + std::to_string(k) + " is not used by the expression");
    std::vector<std::uint32_t> none(subsignatures, 0);
    if (EvaluateExpression(rule.expression, none))
      return Failed(starts[2], "signature too broad: the expression holds when no subsignature matches");
    return LineResult::Added;
  }

 private:
  LineResult Failed(std::size_t column, std::string message) {
    parser_.Fail(column, std::move(message));
    return LineResult::Failed;
  }

  bool TargetType(std::size_t begin, std::size_t end, std::uint8_t& type) {
    std::uint32_t value = 0;
    for (std::size_t i = begin; i < end && value <= kLastTargetType; ++i)
      value = line_[i] >= '0' && line_[i] <= '9' ? value * 10 + static_cast<std::uint32_t>(line_[i] - '0') : 0xFF;
    if (begin == end || end - begin > 2 || value > kLastTargetType)
      return parser_.Fail(begin, "expected a target type from 0 to " + std::to_string(kLastTargetType));
    type = static_cast<std::uint8_t>(value);
    return true;
  }

  bool RangeValue(std::size_t begin, std::size_t end, Range& range) {
    std::size_t dash = FindOr(line_, '-', begin);
    range.present = true;
    if (dash >= end) {
      if (!parser_.ParseNumber(begin, end, 0xFFFFFFFFu, range.min)) return false;
      range.max = range.min;
      return true;
    }
    if (!parser_.ParseNumber(begin, dash, 0xFFFFFFFFu, range.min)) return false;
    if (dash + 1 < end && !parser_.ParseNumber(dash + 1, end, 0xFFFFFFFFu, range.max)) return false;
    if (range.min > range.max) return parser_.Fail(begin, "range minimum is larger than its maximum");
    return true;
  }

  // Comma-separated `Key:Value` pairs.
  LineResult TargetDescription(std::size_t begin, std::size_t end, RuleDef& rule) {
    bool haveTarget = false;
    for (std::size_t pos = begin; pos < end;) {
      std::size_t comma = std::min(FindOr(line_, ',', pos), end);
      std::size_t colon = FindOr(line_, ':', pos);
      if (colon >= comma) return Failed(pos, "expected 'Key:Value' in the target description");
      std::string_view key = line_.substr(pos, colon - pos);
      if (key == "Target") {
        if (!TargetType(colon + 1, comma, rule.targetType)) return LineResult::Failed;
        haveTarget = true;
      } else if (key == "Engine") {
        Range level;
        if (!RangeValue(colon + 1, comma, level)) return LineResult::Failed;
        if (!level.Contains(kFunctionalityLevel)) return LineResult::OutsideLevel;
      } else if (key == "FileSize") {
        if (!RangeValue(colon + 1, comma, rule.fileSize)) return LineResult::Failed;
      } else if (key == "EntryPoint") {
        if (!RangeValue(colon + 1, comma, rule.entryPoint)) return LineResult::Failed;
      } else if (key == "NumberOfSections") {
        if (!RangeValue(colon + 1, comma, rule.sectionCount)) return LineResult::Failed;
      } else {
        return Failed(pos, "unsupported: target description key '" + std::string(key) + "'");
      }
      pos = comma + 1;
    }
    if (!haveTarget) return Failed(begin, "the target description needs 'Target:N'");
    return LineResult::Added;
  }

  // Expression grammar, as the reference engine reads it: `&` and `|` have
  // the same precedence and group from the right (`1&2|0` is `1&(2|0)`).
  //   binary := unary (('&' | '|') binary)?
  //   unary := primary (('=' | '>' | '<') X [',' Y])?; primary := N | '(' binary ')'.
  // Parsed with an explicit stack rather than by recursion, so that no depth
  // of parentheses and no length of an operator chain can overflow the
  // call stack: the stack holds, per open parenthesis, a marker, and above
  // it the operators of that level still waiting for their right operand.
  // Grouping from the right means they are emitted last first, when the
  // level closes.
  bool Expression(std::size_t begin, std::size_t end, RuleDef& rule) {
    pos_ = begin;
    end_ = end;
    rule_ = &rule;
    std::vector<PendingOperator> pending;
    for (;;) {
      while (pos_ < end_ && line_[pos_] == '(') pending.push_back({kOpenParenthesis, pos_++});
      if (!SubsignatureReference()) return false;
      for (;;) {
        if (!Modifier()) return false;
        if (pos_ >= end_ || line_[pos_] != ')') break;
        if (!CloseLevel(pending, true)) return false;
        ++pos_;
      }
      if (pos_ < end_ && (line_[pos_] == '&' || line_[pos_] == '|')) {
        pending.push_back({line_[pos_] == '&' ? ExprOp::And : ExprOp::Or, pos_});
        ++pos_;
        continue;
      }
      if (!CloseLevel(pending, false)) return false;
      if (pos_ != end_) return parser_.Fail(pos_, "unexpected character in the logical expression");
      return true;
    }
  }

  struct PendingOperator {
    ExprOp op;  // kOpenParenthesis: the marker of an open parenthesis
    std::size_t column;
  };
  static constexpr auto kOpenParenthesis = static_cast<ExprOp>(0xFF);

  // Emits the operators of the innermost level. At a `)` that level must be
  // a parenthesis (whose marker goes too); elsewhere it must be the whole
  // expression.
  bool CloseLevel(std::vector<PendingOperator>& pending, bool parenthesis) {
    while (!pending.empty() && pending.back().op != kOpenParenthesis) {
      if (!Emit({pending.back().op}, pending.back().column)) return false;
      pending.pop_back();
    }
    if (parenthesis) {
      if (pending.empty()) return parser_.Fail(pos_, "unexpected character in the logical expression");
      pending.pop_back();
    } else if (!pending.empty()) {
      return parser_.Fail(pos_, "expected ')' in the logical expression");
    }
    return true;
  }

  // The stored expression counts its nodes in 16 bits: a longer one is
  // refused here, at the node that would not fit, rather than written.
  bool Emit(const ExprNode& node, std::size_t column) {
    if (rule_->expression.size() == kMaxExpressionNodes)
      return parser_.Fail(column, "logical expression too long (at most " + std::to_string(kMaxExpressionNodes) +
                                      " subsignature references and operators)");
    rule_->expression.push_back(node);
    return true;
  }

  bool SubsignatureReference() {
    const std::size_t at = pos_;
    std::uint32_t index = 0;
    if (!Number(index)) return false;
    if (index >= rule_->subsignatureCount) return parser_.Fail(at, "no subsignature " + std::to_string(index));
    return Emit({ExprOp::Sub, index}, at);
  }

  // An optional `=X`, `>X` or `<X` with `,Y`, after a primary.
  bool Modifier() {
    if (pos_ >= end_ || (line_[pos_] != '=' && line_[pos_] != '>' && line_[pos_] != '<')) return true;
    ExprNode node;
    node.op = line_[pos_] == '=' ? ExprOp::Equal : line_[pos_] == '>' ? ExprOp::Greater : ExprOp::Less;
    const std::size_t at = pos_++;
    if (!Number(node.x)) return false;
    if (pos_ < end_ && line_[pos_] == ',') {
      ++pos_;
      if (!Number(node.y)) return false;
    }
    if (node.x > kMaxMatchCount)
      return parser_.Fail(at + 1, "unsupported: match counts above " + std::to_string(kMaxMatchCount));
    return Emit(node, at);
  }
  bool Number(std::uint32_t& value) {
    std::size_t digits = pos_;
    while (digits < end_ && line_[digits] >= '0' && line_[digits] <= '9') ++digits;
    if (digits == pos_) return parser_.Fail(pos_, "expected a number in the logical expression");
    if (!parser_.ParseNumber(pos_, digits, 0xFFFFFFFFu, value)) return false;
    pos_ = digits;
    return true;
  }

  // `[Offset:]HexSignature`; PCRE, byte-compare, macro subsignatures and
  // modifiers are not supported.
  bool Subsignature(std::size_t begin, std::size_t end, std::uint32_t ruleIndex, std::uint8_t index,
                    std::vector<SignatureDef>& patterns) {
    std::string_view text = line_.substr(begin, end - begin);
    if (text.find('/') != std::string_view::npos) return parser_.Fail(begin, "unsupported: PCRE subsignature");
    if (text.find('#') != std::string_view::npos) return parser_.Fail(begin, "unsupported: byte-compare subsignature");
    if (!text.empty() && text[0] == '$') return parser_.Fail(begin, "unsupported: macro subsignature");
    Modifiers modifiers;
    if (const std::size_t marks = text.find("::"); marks != std::string_view::npos) {
      for (std::size_t i = marks + 2; i < text.size(); ++i) {
        switch (text[i]) {
          case 'i':
            modifiers.nocase = true;
            break;
          case 'w':
            modifiers.wide = true;
            break;
          case 'a':
            modifiers.ascii = true;
            break;
          case 'f':
            modifiers.fullword = true;
            break;
          default:
            return parser_.Fail(begin + i, "unknown subsignature modifier (expected i, w, f or a)");
        }
      }
      if (marks + 2 == text.size()) return parser_.Fail(begin + marks, "expected modifiers after '::'");
      end = begin + marks;
      text = text.substr(0, marks);
    }
    OffsetSpec offset;
    std::size_t bodyBegin = begin;
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      if (!parser_.ParseOffset(begin, begin + colon, offset)) return false;
      bodyBegin = begin + colon + 1;
    }
    return AddPatterns(bodyBegin, end, offset, ruleIndex, index, parser_, patterns, modifiers);
  }

  std::string_view line_;
  FieldParser parser_;
  std::size_t pos_ = 0, end_ = 0;
  RuleDef* rule_ = nullptr;
};

}  // namespace

std::uint64_t CountedSubsignatures(const std::vector<ExprNode>& expression) {
  std::vector<std::uint64_t> stack;
  std::uint64_t counted = 0;
  for (const ExprNode& node : expression) {
    if (node.op == ExprOp::Sub) {
      stack.push_back(std::uint64_t{1} << node.x);
    } else if (node.op == ExprOp::And || node.op == ExprOp::Or) {
      if (stack.size() < 2) return counted;
      const std::uint64_t right = stack.back();
      stack.pop_back();
      stack.back() |= right;
    } else if (!stack.empty()) {
      // Whether anything matched is known without counting.
      const bool presence = (node.op == ExprOp::Equal && node.x == 0) || (node.op == ExprOp::Greater && node.x == 0) ||
                            (node.op == ExprOp::Less && node.x == 1);
      if (!presence) counted |= stack.back();
    }
  }
  return counted;
}

bool EvaluateExpression(const std::vector<ExprNode>& expression, std::span<const std::uint32_t> counts) {
  struct Value {
    std::uint64_t matches = 0, distinct = 0;
    bool truth = false;
  };
  std::vector<Value> stack;
  stack.reserve(expression.size());
  for (const ExprNode& node : expression) {
    if (node.op == ExprOp::Sub) {
      const std::uint32_t count = node.x < counts.size() ? counts[node.x] : 0;
      stack.push_back({count, count > 0 ? 1u : 0u, count > 0});
      continue;
    }
    if (stack.empty()) return false;
    Value top = stack.back();
    stack.pop_back();
    switch (node.op) {
      case ExprOp::And:
      case ExprOp::Or: {
        if (stack.empty()) return false;
        Value& left = stack.back();
        left.truth = node.op == ExprOp::And ? left.truth && top.truth : left.truth || top.truth;
        left.matches += top.matches;
        left.distinct += top.distinct;
        continue;
      }
      case ExprOp::Equal:
        top.truth = top.matches == node.x;
        break;
      case ExprOp::Greater:
        top.truth = top.matches > node.x;
        break;
      case ExprOp::Less:
        top.truth = top.matches < node.x;
        break;
      default:
        return false;
    }
    top.truth = top.truth && top.distinct >= node.y;
    stack.push_back(top);
  }
  return stack.size() == 1 && stack.back().truth;
}

const char* TargetTypeName(std::uint8_t targetType) {
  static constexpr const char* kNames[] = {"any",    "PE",     "OLE2", "HTML",  "mail", "graphics", "ELF",  "text",
                                           "unused", "Mach-O", "PDF",  "Flash", "Java", "internal", "other"};
  return targetType <= kLastTargetType ? kNames[targetType] : "?";
}

bool IsValidSignatureName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name)
    if (c <= ' ' || c > '~' || c == ':') return false;
  return true;
}

std::string OffsetText(const OffsetSpec& offset) {
  std::string text;
  const std::string n = std::to_string(offset.value), x = std::to_string(offset.section);
  switch (offset.kind) {
    case OffsetKind::Anywhere:
      text = "*";
      break;
    case OffsetKind::Absolute:
      text = n;
      break;
    case OffsetKind::EndOfFile:
      text = "EOF-" + n;
      break;
    case OffsetKind::EntryPlus:
      text = "EP+" + n;
      break;
    case OffsetKind::EntryMinus:
      text = "EP-" + n;
      break;
    case OffsetKind::SectionStart:
      text = "S" + x + "+" + n;
      break;
    case OffsetKind::SectionWhole:
      text = "SE" + x;
      break;
    case OffsetKind::LastSection:
      text = "SL+" + n;
      break;
  }
  if (offset.shift) text += "," + std::to_string(offset.shift);
  // Refinements from boundaries and byte ranges at the edges of the body.
  if (offset.back) text += " back " + std::to_string(offset.back);
  if (offset.atStart) text += " at start";
  if (offset.atEnd) text += " at end";
  return text;
}

bool ParseSignatureSources(const std::vector<SignatureSource>& sources, const CompileOptions& options,
                           SignatureSet& set, CompileError& error, CompileReport& report) {
  SetInterner sets(set);
  std::unordered_map<std::string, std::pair<std::string, int>> firstDefinition;
  for (const auto& rule : set.rules) firstDefinition.try_emplace(rule.name, "", 0);

  for (const SignatureSource& source : sources) {
    const bool logical = EndsWith(source.fileName, ".ldb");
    std::string_view text = source.text;
    // A UTF-8 byte order mark, as some editors write, is not part of line 1.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    int lineNumber = 0;
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      ++lineNumber;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (IsBlank(line) || IsComment(line)) continue;
      if (line.size() > kMaxLineLength) {
        CompileError tooLong{source.fileName, lineNumber, static_cast<int>(kMaxLineLength) + 1,
                             "line too long (at most " + std::to_string(kMaxLineLength) + " bytes)"};
        if (!options.skipUnsupported) {
          error = std::move(tooLong);
          return false;
        }
        report.skipped.push_back(std::move(tooLong));
        continue;
      }

      RuleDef rule;
      std::vector<SignatureDef> patterns;
      const auto ruleIndex = static_cast<std::uint32_t>(set.rules.size());
      // Sets interned for a line that is then left out stay unused; harmless.
      LineCompiler compiler(line, sets, options.lengthRule);
      const LineResult result =
          logical ? compiler.Logical(rule, ruleIndex, patterns) : compiler.Extended(rule, ruleIndex, patterns);
      CompileError failure;
      if (result == LineResult::OutsideLevel) {
        ++report.outsideLevel;
        continue;
      }
      if (result == LineResult::Failed) {
        failure = {source.fileName, lineNumber, static_cast<int>(compiler.failure().column) + 1,
                   compiler.failure().message};
      } else {
        auto [it, fresh] = firstDefinition.try_emplace(rule.name, source.fileName, lineNumber);
        if (!fresh)
          failure = {source.fileName, lineNumber, 1,
                     "duplicate signature name '" + rule.name + "'" +
                         (it->second.second
                              ? " (first defined at " + it->second.first + ":" + std::to_string(it->second.second) + ")"
                              : "")};
      }
      if (!failure.message.empty()) {
        if (!options.skipUnsupported) {
          error = failure;
          return false;
        }
        report.skipped.push_back(std::move(failure));
        continue;
      }
      if (!IsActiveTarget(rule.targetType)) ++report.inactiveTarget;
      set.rules.push_back(std::move(rule));
      for (SignatureDef& def : patterns) set.signatures.push_back(std::move(def));
    }
  }
  report.compiled = set.rules.size();
  return true;
}

}  // namespace zq::detail
