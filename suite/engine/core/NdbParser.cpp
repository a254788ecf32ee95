// Parser of .ndb signature lines; the syntax and its limits are documented
// in ../FORMAT.md. Everything else is refused with the column where the
// parser gave up: a signature that silently meant something else would be
// worse than none.
#include "NdbParser.h"

#include <map>
#include <string_view>
#include <unordered_map>

namespace zq::detail {
namespace {

// Small fixed gaps are kept inside their segment as `??` positions: fewer
// segments means less backtracking and longer runs to choose atoms from.
constexpr std::uint32_t kInlineGapLimit = 32;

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

struct Failure {
  std::size_t column;  // 0-based within the line
  std::string message;
};

class LineParser {
 public:
  LineParser(std::string_view line, std::map<ByteSet, std::uint16_t>& altIndex, std::vector<ByteSet>& altSets)
      : line_(line), altIndex_(altIndex), altSets_(altSets) {}

  bool Parse(SignatureDef& def) {
    std::size_t pos = 0;
    std::string_view name = Field(pos, "':' after the signature name");
    if (failed_) return false;
    def.name = std::string(name);
    if (!IsValidSignatureName(def.name))
      return Fail(0, "expected a signature name of 1 to 255 printable characters without blanks");
    std::size_t typeColumn = pos;
    std::string_view type = Field(pos, "':' after the target type");
    if (failed_) return false;
    if (type == "0" || type == "1")
      def.targetType = static_cast<std::uint8_t>(type[0] - '0');
    else
      return Fail(typeColumn, "expected target type 0 (any data) or 1 (PE image)");
    std::size_t offsetColumn = pos;
    std::string_view offset = Field(pos, "':' after the offset");
    if (failed_ || !ParseOffset(offset, offsetColumn, def)) return false;
    return ParseHex(pos, def);
  }

  const Failure& failure() const { return failure_; }

 private:
  bool Fail(std::size_t column, std::string message) {
    if (!failed_) failure_ = {column, std::move(message)};
    failed_ = true;
    return false;
  }

  // Text up to the next ':', which is consumed.
  std::string_view Field(std::size_t& pos, const char* expected) {
    std::size_t colon = line_.find(':', pos);
    if (colon == std::string_view::npos) {
      Fail(line_.size(), std::string("expected ") + expected);
      return {};
    }
    std::string_view field = line_.substr(pos, colon - pos);
    pos = colon + 1;
    return field;
  }

  bool ParseNumber(std::string_view text, std::size_t column, std::uint32_t limit, std::uint32_t& value,
                   const char* what = "number") {
    if (text.empty()) return Fail(column, "expected a decimal number");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return Fail(column + i, "expected a decimal digit");
      v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (v > limit) return Fail(column, std::string(what) + " too large (at most " + std::to_string(limit) + ")");
    }
    value = static_cast<std::uint32_t>(v);
    return true;
  }

  bool ParseOffset(std::string_view text, std::size_t column, SignatureDef& def) {
    if (text == "*") return true;
    if (text.empty() || text[0] < '0' || text[0] > '9') return Fail(column, "expected offset '*', 'n' or 'n,m'");
    std::size_t comma = text.find(',');
    def.anchored = true;
    if (!ParseNumber(text.substr(0, comma), column, 0xFFFFFFFFu, def.offsetMin,
                     "offset (a 32-bit number: matches anchored by an offset start in the first 4 GiB)"))
      return false;
    if (comma == std::string_view::npos) return true;
    if (!ParseNumber(text.substr(comma + 1), column + comma + 1, 0xFFFFFFFFu - def.offsetMin, def.offsetSpan,
                     "offset span (offset + span must fit in 32 bits)"))
      return false;
    return true;
  }

  bool ParseHex(std::size_t pos, SignatureDef& def) {
    if (pos == line_.size()) return Fail(pos, "expected a hex signature");
    bool pendingGap = false;
    std::size_t gapColumn = 0;
    std::uint32_t gapMin = 0, gapMax = 0;
    std::size_t elementCount = 0;
    while (pos < line_.size()) {
      char c = line_[pos];
      if (c == '{' || c == '*') {
        std::uint32_t lo = 0, hi = kUnbounded;
        const std::size_t column = pos;
        if (c == '{') {
          if (!ParseGap(pos, lo, hi)) return false;
        } else {
          ++pos;
        }
        if (def.segments.empty()) return Fail(column, "a signature cannot start with a gap");
        if (!pendingGap) {
          gapColumn = column;
          gapMin = lo;
          gapMax = hi;
        } else {
          // Adjacent gaps add up; an unbounded one keeps the sum unbounded.
          if (std::uint64_t{gapMin} + lo > kMaxGap) return Fail(column, "gap too large");
          gapMin += lo;
          gapMax = (gapMax == kUnbounded || hi == kUnbounded || std::uint64_t{gapMax} + hi > kMaxGap) ? kUnbounded
                                                                                                      : gapMax + hi;
        }
        pendingGap = true;
        continue;
      }
      Element element;
      if (c == '(') {
        if (!ParseAlternatives(pos, element)) return false;
      } else if (!ParseByte(pos, element)) {
        return false;
      }
      if (++elementCount > kMaxElements)
        return Fail(pos, "signature too long (at most " + std::to_string(kMaxElements) + " bytes)");
      if (def.segments.empty()) {
        def.segments.emplace_back();
      } else if (pendingGap) {
        if (gapMin == gapMax && gapMin <= kInlineGapLimit) {
          if ((elementCount += gapMin) > kMaxElements) return Fail(gapColumn, "signature too long");
          def.segments.back().elements.insert(def.segments.back().elements.end(), gapMin, Element{});
        } else {
          if (def.segments.size() == kMaxSegments)
            return Fail(gapColumn, "too many gaps (at most " + std::to_string(kMaxSegments - 1) + ")");
          def.segments.push_back({gapMin, gapMax, {}});
        }
      }
      pendingGap = false;
      def.segments.back().elements.push_back(element);
    }
    if (pendingGap) return Fail(gapColumn, "a signature cannot end with a gap");
    return true;
  }

  // `{n}`, `{n-m}`, `{-m}`, `{n-}` at `pos`.
  bool ParseGap(std::size_t& pos, std::uint32_t& lo, std::uint32_t& hi) {
    const std::size_t open = pos++;
    std::size_t close = line_.find('}', pos);
    if (close == std::string_view::npos) return Fail(open, "expected '}' to close the gap");
    std::string_view body = line_.substr(pos, close - pos);
    std::size_t dash = body.find('-');
    if (dash == std::string_view::npos) {
      if (!ParseNumber(body, pos, kMaxGap, lo)) return false;
      hi = lo;
    } else {
      if (dash == 0 && body.size() == 1) return Fail(pos, "expected '{n}', '{n-m}', '{-m}' or '{n-}'");
      lo = 0;
      hi = kUnbounded;
      if (dash > 0 && !ParseNumber(body.substr(0, dash), pos, kMaxGap, lo)) return false;
      if (dash + 1 < body.size() && !ParseNumber(body.substr(dash + 1), pos + dash + 1, kMaxGap, hi)) return false;
      if (lo > hi) return Fail(pos, "gap minimum is larger than its maximum");
    }
    pos = close + 1;
    return true;
  }

  bool ParseByte(std::size_t& pos, Element& element) {
    char c = line_[pos];
    if (c != '?' && HexValue(c) < 0)
      return Fail(pos, "unexpected '" + Shown(c) +
                           "', expected a hex byte, '?"
                           "?', a gap '{...}' or '*', or '('");
    if (pos + 1 >= line_.size() || (line_[pos + 1] != '?' && HexValue(line_[pos + 1]) < 0))
      return Fail(pos + 1, "expected a second hex digit or '?'");
    int high = HexValue(c), low = HexValue(line_[pos + 1]);
    element.mask = static_cast<std::uint8_t>((high >= 0 ? 0xF0 : 0) | (low >= 0 ? 0x0F : 0));
    element.value = static_cast<std::uint8_t>(((high >= 0 ? high : 0) << 4) | (low >= 0 ? low : 0));
    pos += 2;
    return true;
  }

  // `(aa|bb|...)`: two or more whole bytes.
  bool ParseAlternatives(std::size_t& pos, Element& element) {
    ByteSet set{};
    std::size_t count = 0;
    ++pos;
    for (;;) {
      if (pos + 1 >= line_.size() || HexValue(line_[pos]) < 0 || HexValue(line_[pos + 1]) < 0)
        return Fail(pos, "expected a hex byte in the alternatives (only whole bytes are supported)");
      Insert(set, static_cast<std::uint8_t>(HexValue(line_[pos]) * 16 + HexValue(line_[pos + 1])));
      ++count;
      pos += 2;
      if (pos < line_.size() && line_[pos] == '|') {
        ++pos;
        continue;
      }
      if (pos < line_.size() && line_[pos] == ')') {
        ++pos;
        break;
      }
      return Fail(pos, "expected '|' or ')' after an alternative byte");
    }
    if (count < 2) return Fail(pos - 1, "expected at least two alternatives");
    int members = 0;
    std::uint8_t only = 0;
    for (int b = 0; b < 256; ++b)
      if (Contains(set, static_cast<std::uint8_t>(b))) ++members, only = static_cast<std::uint8_t>(b);
    if (members == 1) {  // `(41|41)` is just 41
      element.mask = 0xFF;
      element.value = only;
      return true;
    }
    auto [it, inserted] = altIndex_.try_emplace(set, static_cast<std::uint16_t>(altSets_.size()));
    if (inserted) {
      if (altSets_.size() == kMaxAlternativeSets) return Fail(pos - 1, "too many distinct alternative sets");
      altSets_.push_back(set);
    }
    element.alternatives = static_cast<std::uint16_t>(it->second + 1);
    return true;
  }

  std::string_view line_;
  std::map<ByteSet, std::uint16_t>& altIndex_;
  std::vector<ByteSet>& altSets_;
  bool failed_ = false;
  Failure failure_;
};

bool IsBlank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

bool IsComment(std::string_view line) {
  std::size_t first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && line[first] == '#';
}

}  // namespace

bool IsValidSignatureName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name)
    if (c <= ' ' || c > '~' || c == ':') return false;
  return true;
}

bool ParseSignatureSources(const std::vector<SignatureSource>& sources, SignatureSet& set, CompileError& error) {
  std::map<ByteSet, std::uint16_t> altIndex;
  for (std::size_t i = 0; i < set.alternativeSets.size(); ++i)
    altIndex.emplace(set.alternativeSets[i], static_cast<std::uint16_t>(i));
  std::unordered_map<std::string, std::pair<std::string, int>> firstDefinition;
  for (const auto& def : set.signatures) firstDefinition.try_emplace(def.name, "", 0);

  for (const SignatureSource& source : sources) {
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

      SignatureDef def;
      LineParser parser(line, altIndex, set.alternativeSets);
      if (!parser.Parse(def)) {
        error = {source.fileName, lineNumber, static_cast<int>(parser.failure().column) + 1, parser.failure().message};
        return false;
      }
      auto [it, fresh] = firstDefinition.try_emplace(def.name, source.fileName, lineNumber);
      if (!fresh) {
        error = {source.fileName, lineNumber, 1,
                 "duplicate signature name '" + def.name + "'" +
                     (it->second.second
                          ? " (first defined at " + it->second.first + ":" + std::to_string(it->second.second) + ")"
                          : "")};
        return false;
      }
      set.signatures.push_back(std::move(def));
    }
  }
  return true;
}

}  // namespace zq::detail
