// Helpers shared by the engine's unit tests: byte buffers from hex text (so
// that no signature pattern sits in a test binary as raw bytes), compiling a
// few .ndb lines, and collecting a scan's reports.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zqengine.h"

namespace zqtest {

// "41 42 ??" style hex; blanks ignored.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return bytes;
}

inline std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline std::vector<std::uint8_t> Filler(std::size_t size, std::uint8_t value = 0x20) {
  return std::vector<std::uint8_t>(size, value);
}

inline std::vector<std::uint8_t> CompileOrDie(const std::string& ndb, std::uint32_t date = 20240131) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  zq::CompileOptions options;
  options.lengthRule = false;  // matcher tests reach patterns without a fixed pair
  options.buildDate = date;
  EXPECT_TRUE(zq::CompileSignatures({{"test.ndb", ndb}}, options, library, error)) << error.ToString();
  return library;
}

inline std::shared_ptr<const zq::Database> LoadOrDie(const std::string& ndb) {
  std::string why;
  auto db = zq::LoadDatabase(CompileOrDie(ndb), &why);
  EXPECT_TRUE(db) << why;
  return db;
}

inline std::vector<std::string> ScanNames(zq::Scanner& scanner, std::span<const std::uint8_t> data) {
  std::vector<std::string> names;
  const std::size_t count = scanner.Scan(data, [&](std::string_view name) { names.emplace_back(name); });
  EXPECT_EQ(count, names.size());
  return names;
}

}  // namespace zqtest
