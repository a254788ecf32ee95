/*
 * Recursive-descent JSON reading over a string_view with a single cursor, at_. Document parses one
 * value and then requires that only blanks remain. Value dispatches on the first character. Object
 * and Array call Value for each member at depth + 1, so nesting is bounded by kMaxDepth. Strings
 * are decoded, escapes included, into UTF-8. JsonValue::operator[] and Count let callers read
 * members without checking each one for presence.
 */
#include "JsonReader.h"

#include "record/TextConversion.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// The top value is depth 0, so a value 33 levels down is refused, which bounds the stack the
// recursion uses.
constexpr int kMaxDepth = 32;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<JsonValue> Document() {
    auto value = Value(0);
    SkipBlanks();
    if (!value || at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void SkipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Blanks are skipped before the expected character, which allows whitespace before commas,
  // colons and closing brackets.
  bool Take(char c) {
    SkipBlanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Blanks are not skipped here; Value skips them before calling.
  bool TakeWord(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  std::optional<JsonValue> Value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    SkipBlanks();
    if (at_ >= text_.size()) return std::nullopt;
    JsonValue value;
    const char c = text_[at_];
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"') {
      auto text = String();
      if (!text) return std::nullopt;
      value.kind = JsonValue::Kind::String;
      value.string = std::move(*text);
      return value;
    }
    if (TakeWord("true") || TakeWord("false")) {
      value.kind = JsonValue::Kind::Bool;
      // "true" is the only accepted word ending in "ue", while "false" ends in "se", so the last
      // two characters decide the value.
      value.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return value;
    }
    // A default JsonValue has kind Null.
    if (TakeWord("null")) return value;
    return Number();
  }

  std::optional<JsonValue> Number() {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // Collects a loose run of number characters and leaves validation to strtod. "1-2" is refused
    // because strtod stops at the '-'.
    while (at_ < text_.size() && ((text_[at_] >= '0' && text_[at_] <= '9') || text_[at_] == '.' || text_[at_] == 'e' ||
                                  text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-')) {
      ++at_;
    }
    // No number character at all, for example a stray letter, is refused.
    if (at_ == start) return std::nullopt;
    const std::string digits(text_.substr(start, at_ - start));
    char* end = nullptr;
    JsonValue value;
    value.kind = JsonValue::Kind::Number;
    value.number = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size()) return std::nullopt;
    return value;
  }

  // Four hex digits at the cursor.
  std::optional<std::uint32_t> Hex4() {
    // Fewer than four characters left is refused rather than read past the end.
    if (at_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text_[at_ + i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    at_ += 4;
    return code;
  }

  // A \u escape (after the "\u"): a surrogate pair written as two escapes is
  // one character; an unpaired surrogate stays as it came, so that a Windows
  // name holding one comes back exactly (record/TextConversion.h).
  std::optional<std::uint32_t> EscapedCodePoint() {
    const auto code = Hex4();
    if (!code) return std::nullopt;
    const bool high = *code >= 0xD800 && *code <= 0xDBFF;
    if (high && text_.substr(at_, 2) == "\\u") {
      const std::size_t mark = at_;
      at_ += 2;
      const auto low = Hex4();
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) return 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
      // Rewinds so that the second escape is read again on its own as the next character.
      at_ = mark;
    }
    return code;
  }

  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      const char c = text_[at_++];
      // Raw control characters inside a string are refused; they must be escaped.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          const auto code = EscapedCodePoint();
          if (!code) return std::nullopt;
          AppendUtf8(out, *code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // Reaching the end without a closing quote is refused.
    if (at_ >= text_.size()) return std::nullopt;
    ++at_;
    return out;
  }

  std::optional<JsonValue> Array(int depth) {
    JsonValue value;
    value.kind = JsonValue::Kind::Array;
    // Consumes the '[' that Value already saw without moving past it.
    Take('[');
    if (Take(']')) return value;
    do {
      auto item = Value(depth + 1);
      if (!item) return std::nullopt;
      value.array.push_back(std::move(*item));
    } while (Take(','));
    if (!Take(']')) return std::nullopt;
    return value;
  }

  std::optional<JsonValue> Object(int depth) {
    JsonValue value;
    value.kind = JsonValue::Kind::Object;
    Take('{');
    if (Take('}')) return value;
    do {
      SkipBlanks();
      auto name = String();
      if (!name || !Take(':')) return std::nullopt;
      auto member = Value(depth + 1);
      if (!member) return std::nullopt;
      // A repeated member name keeps the last value.
      value.object[*name] = std::move(*member);
    } while (Take(','));
    if (!Take('}')) return std::nullopt;
    return value;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const {
  // One shared Null value stands in for every missing member, with an empty string, array, object
  // and Count, so lookups can be chained.
  static const JsonValue absent;
  if (kind != Kind::Object) return absent;
  const auto found = object.find(name);
  return found == object.end() ? absent : found->second;
}

std::optional<std::uint32_t> JsonValue::Count() const {
  // 7 gives 7, while 3.5, -1 and 4294967296 give nothing.
  if (kind != Kind::Number || number < 0 || number > 4294967295.0 || number != std::floor(number)) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

std::optional<JsonValue> ReadJson(std::string_view text) { return Reader(text).Document(); }
