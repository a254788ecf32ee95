// Format of the quarantine index "virBackup\quarantine.index", for the
// plug-in that appends to it and for the tools that list and restore
// quarantine files. Plain C++, no Windows headers.
//
// The index sits beside the quarantine files and gets one line per copy made,
// appended once the copy is complete and in place under its name; the quarantine files themselves are
// unchanged (QuarantineFormat.h) and a copy without a line can still be
// restored, only without the checks. A line is UTF-8 text ending in "\n":
//
//   ZQI1 TAB copy TAB original TAB signature TAB time TAB size TAB sha256 TAB pid TAB check
//
//   copy       the quarantine file's name ("N.mvr", "N.2.mvr", ...)
//   original   the infected file's full path
//   signature  the name the scan engine reported
//   time       when the copy was completed, UTC, "YYYY-MM-DDThh:mm:ssZ"
//   size       the infected file's size in bytes (decimal)
//   sha256     SHA-256 of the infected file's bytes (64 lowercase hex digits)
//   pid        the process in which the file was found (decimal, 0: unknown)
//   check      the first 16 hex digits of the SHA-256 of everything before
//              the last TAB
//
// '%', TAB, CR and LF inside a field are written as %25, %09, %0D, %0A.
//
// Crash safety: each line is appended with a single write, and a writer that
// finds the file not ending in "\n" (a write cut short by a crash or a full
// disk) first ends that line. A reader takes only lines whose check matches,
// so a torn or altered line is skipped and counted, never misread. The check
// guards against tearing, not tampering: whoever can write the folder can
// write a valid line, which is why restore asks for consent before it writes
// to a path taken from the index. Every copy has a name of its own; in an
// index written by earlier versions the same name may appear again (a file
// quarantined again replaced its own copy then): the last valid line for a
// name describes the file.
#pragma once

#include "Sha256.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::wstring_view kQuarantineIndexFileName = L"quarantine.index";
inline constexpr std::string_view kQuarantineIndexTag = "ZQI1";

struct QuarantineIndexEntry {
  std::string copyName;      // UTF-8
  std::string originalPath;  // UTF-8
  std::string signature;
  std::string time;  // "YYYY-MM-DDThh:mm:ssZ"
  std::uint64_t size = 0;
  std::string sha256;  // lowercase hex
  std::uint32_t processId = 0;
};

namespace quarantineindex {

inline std::string Escape(std::string_view field) {
  std::string text;
  for (char c : field) {
    switch (c) {
      case '%':
        text += "%25";
        break;
      case '\t':
        text += "%09";
        break;
      case '\r':
        text += "%0D";
        break;
      case '\n':
        text += "%0A";
        break;
      default:
        text += c;
    }
  }
  return text;
}

inline std::optional<std::string> Unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      text += field[i];
      continue;
    }
    const std::string_view code = field.substr(i + 1, 2);
    if (code == "25") {
      text += '%';
    } else if (code == "09") {
      text += '\t';
    } else if (code == "0D") {
      text += '\r';
    } else if (code == "0A") {
      text += '\n';
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  return text;
}

template <typename Number>
std::optional<Number> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (next / 10 != value) return std::nullopt;
    value = next;
  }
  if (value > static_cast<std::uint64_t>(static_cast<Number>(~Number{0}))) return std::nullopt;
  return static_cast<Number>(value);
}

inline bool IsLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

inline std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace quarantineindex

// The check of a line's content (everything before its last TAB).
inline std::string QuarantineIndexCheck(std::string_view content) { return Sha256::HexOf(content).substr(0, 16); }

// One whole line, "\n" included.
inline std::string FormatQuarantineIndexLine(const QuarantineIndexEntry& entry) {
  using quarantineindex::Escape;
  std::string content(kQuarantineIndexTag);
  for (const std::string* field : {&entry.copyName, &entry.originalPath, &entry.signature, &entry.time}) {
    content += '\t';
    content += Escape(*field);
  }
  content += '\t' + std::to_string(entry.size) + '\t' + entry.sha256 + '\t' + std::to_string(entry.processId);
  return content + '\t' + QuarantineIndexCheck(content) + '\n';
}

// One line without its "\n" (a trailing "\r" is tolerated); empty when the
// line is torn, altered or not an index line.
inline std::optional<QuarantineIndexEntry> ParseQuarantineIndexLine(std::string_view line) {
  using namespace quarantineindex;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t lastTab = line.rfind('\t');
  if (lastTab == std::string_view::npos || line.substr(lastTab + 1) != QuarantineIndexCheck(line.substr(0, lastTab))) {
    return std::nullopt;
  }
  const std::vector<std::string_view> fields = SplitTabs(line.substr(0, lastTab));
  if (fields.size() != 8 || fields[0] != kQuarantineIndexTag) return std::nullopt;
  QuarantineIndexEntry entry;
  auto copy = Unescape(fields[1]), original = Unescape(fields[2]), signature = Unescape(fields[3]),
       time = Unescape(fields[4]);
  auto size = ParseDecimal<std::uint64_t>(fields[5]);
  auto processId = ParseDecimal<std::uint32_t>(fields[7]);
  if (!copy || copy->empty() || !original || !signature || !time || !size || !processId || !IsLowerHex(fields[6], 64)) {
    return std::nullopt;
  }
  entry.copyName = std::move(*copy);
  entry.originalPath = std::move(*original);
  entry.signature = std::move(*signature);
  entry.time = std::move(*time);
  entry.size = *size;
  entry.sha256 = std::string(fields[6]);
  entry.processId = *processId;
  return entry;
}

struct QuarantineIndex {
  std::vector<QuarantineIndexEntry> entries;  // every valid line, in file order
  std::size_t damagedLines = 0;               // non-empty lines that failed their check
};

// Reads the index's bytes from `offset` on (0: all of it; a later offset
// gives the lines appended since the file had that size).
inline QuarantineIndex ParseQuarantineIndex(std::string_view bytes, std::size_t offset = 0) {
  QuarantineIndex index;
  if (offset > bytes.size()) offset = bytes.size();
  bytes.remove_prefix(offset);
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    if (!line.empty() && line != "\r") {
      if (auto entry = ParseQuarantineIndexLine(line)) {
        index.entries.push_back(std::move(*entry));
      } else {
        ++index.damagedLines;
      }
    }
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return index;
}
