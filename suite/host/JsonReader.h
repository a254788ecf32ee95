// A small JSON reader for the records the plug-in writes beside its log. It
// keeps numbers as doubles and strings as UTF-8, refuses anything that is not
// one complete JSON value, and never recurses deeper than a fixed limit.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JsonValue> array;
  std::map<std::string, JsonValue> object;

  // Member `name` of an object; a null value when absent or not an object.
  const JsonValue& operator[](const std::string& name) const;
  // A whole non-negative number that fits 32 bits; empty otherwise.
  std::optional<std::uint32_t> Count() const;
};

std::optional<JsonValue> ReadJson(std::string_view text);
