/*
 * Builds JSON text into one string as calls arrive, with no tree: a stack of Level entries
 * records, for each open container, whether it stays on one line and whether it has had a member
 * yet. Every value and every opening bracket goes through BeforeValue, which writes the comma and
 * any line break and indent that position needs. Key writes the name through Utf8, so the name
 * gets the comma, then sets afterKey_ so the one value after it gets no separator. Close with no
 * open container does nothing.
 */
#include "record/JsonWriter.h"

#include "record/TextConversion.h"

#include <cstdio>

namespace {

void AppendEscape(std::string& out, std::uint32_t value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(value));
  out += escape;
}

// One code point of a string's content.
void AppendEscaped(std::string& out, std::uint32_t codePoint) {
  if (codePoint == '"' || codePoint == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x20) {
    AppendEscape(out, codePoint);
  } else {
    AppendUtf8(out, codePoint);
  }
}

}  // namespace

void JsonWriter::Indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  // Inside an Indented one-line container members are separated by a comma and a blank; everywhere
  // else by a bare comma.
  if (!level.empty) out_ += layout_ == Layout::Indented && level.oneLine ? ", " : ",";
  // Depth is the stack size, so a member of a top-level object in Indented layout starts on a new
  // line with two spaces.
  if (layout_ == Layout::Indented && !level.oneLine) Indent(levels_.size());
  level.empty = false;
}

JsonWriter& JsonWriter::Open(char bracket, bool oneLine) {
  BeforeValue();
  out_.push_back(bracket);
  // Inside a one-line container everything stays on that line.
  const bool enclosedInOneLine = !levels_.empty() && levels_.back().oneLine;
  levels_.push_back({oneLine || enclosedInOneLine, true});
  return *this;
}

JsonWriter& JsonWriter::Close(char bracket) {
  if (levels_.empty()) return *this;
  const Level level = levels_.back();
  levels_.pop_back();
  // An empty container gets no line break, giving {} or []; otherwise the bracket goes on a new
  // line at the parent's depth, which is the stack size after the pop.
  if (layout_ == Layout::Indented && !level.oneLine && !level.empty) Indent(levels_.size());
  out_.push_back(bracket);
  return *this;
}

JsonWriter& JsonWriter::BeginObject(bool oneLine) { return Open('{', oneLine); }
JsonWriter& JsonWriter::EndObject() { return Close('}'); }
JsonWriter& JsonWriter::BeginArray(bool oneLine) { return Open('[', oneLine); }
JsonWriter& JsonWriter::EndArray() { return Close(']'); }

JsonWriter& JsonWriter::Key(std::string_view name) {
  Utf8(name);
  out_ += layout_ == Layout::Indented ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::wstring_view text) {
  BeforeValue();
  out_.push_back('"');
  ForEachCodePoint(text, [this](std::uint32_t codePoint, bool unpaired) {
    if (unpaired) {
      AppendEscape(out_, codePoint);
    } else {
      AppendEscaped(out_, codePoint);
    }
  });
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::Utf8(std::string_view text) {
  BeforeValue();
  out_.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    // Bytes of multi-byte characters pass as they are.
    if (byte >= 0x80) {
      out_.push_back(c);
    } else {
      AppendEscaped(out_, byte);
    }
  }
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::Count(std::uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Integer(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::StringOrNull(std::wstring_view text) { return text.empty() ? Null() : String(text); }
