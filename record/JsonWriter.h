// The suite's one JSON writer (RFC 8259), for the plug-in's run record and
// the host's --json. Text goes out as UTF-8; quotes, backslashes and every
// control character are escaped, and an unpaired surrogate (which a Windows
// path may hold and UTF-8 cannot) is kept as its \u escape, so a path comes
// back exactly. Counts are unsigned: a value that must not be negative
// cannot be written as one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonWriter {
 public:
  // Compact: no blanks at all. Indented: two spaces a level, one member or
  // item a line, "name": value; a container opened with `oneLine` keeps its
  // members on one line, separated by ", ".
  enum class Layout { Compact, Indented };

  explicit JsonWriter(Layout layout = Layout::Compact) : layout_(layout) {}

  JsonWriter& BeginObject(bool oneLine = false);
  JsonWriter& EndObject();
  JsonWriter& BeginArray(bool oneLine = false);
  JsonWriter& EndArray();
  // The name of the next member; ASCII names only (the suite's own keys).
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::wstring_view text);
  // Text already in UTF-8 (or ASCII), escaped as needed.
  JsonWriter& Utf8(std::string_view text);
  JsonWriter& Count(std::uint64_t value);
  // For codes that may be negative (status and exit codes), never counts.
  JsonWriter& Integer(std::int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // An empty text becomes null.
  JsonWriter& StringOrNull(std::wstring_view text);

  // The document so far; complete once every container is closed.
  const std::string& Text() const { return out_; }

 private:
  struct Level {
    bool oneLine = false;
    bool empty = true;
  };
  void BeforeValue();
  JsonWriter& Open(char bracket, bool oneLine);
  JsonWriter& Close(char bracket);
  void Indent(std::size_t depth);

  Layout layout_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};
