/*
 * Writes and reads the quarantine index, one entry a tab-separated line: a tag, four escaped
 * texts, size, SHA-256 hex and process id, then a 16-hex-digit check taken from the SHA-256 of
 * everything before it. Parsing verifies the check before splitting, so a line whose bytes no
 * longer match it is refused whole, and ParseQuarantineIndex counts such lines as damaged instead
 * of stopping.
 */
#include "QuarantineIndexFormat.h"

#include "record/Sha256.h"

#include <utility>

namespace {

// Only the percent sign and the three characters that would split fields or lines are encoded;
// every other byte passes unchanged.
std::string Escape(std::string_view field) {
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

std::optional<std::string> Unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      text += field[i];
      continue;
    }
    // substr clamps at the end, so a % with fewer than two characters after it matches no code and
    // fails; only the four codes Escape writes are accepted, so %0d is refused.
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
    // If value * 10 + digit passes 2^64 - 1 it wraps, and dividing the result by 10 no longer
    // gives value; 2^64 - 1 has twenty digits, so longer text is refused above.
    if (next / 10 != value) return std::nullopt;
    value = next;
  }
  // Then the range of Number: for uint32_t, 4294967296 is refused; leading zeros are accepted.
  if (value > static_cast<std::uint64_t>(static_cast<Number>(~Number{0}))) return std::nullopt;
  return static_cast<Number>(value);
}

bool IsLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    // npos ends the loop after taking the rest, so there is one more field than there are tabs and
    // an empty line gives one empty field.
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

std::string QuarantineIndexCheck(std::string_view content) { return Sha256::HexOf(content).substr(0, 16); }

std::string FormatQuarantineIndexLine(const QuarantineIndexEntry& entry) {
  std::string content(kQuarantineIndexTag);
  for (const std::string* field : {&entry.copyName, &entry.originalPath, &entry.signature, &entry.time}) {
    content += '\t';
    content += Escape(*field);
  }
  // size and processId go out as plain decimal and sha256 as it stands, unescaped; the parser
  // accepts only digits and 64 lowercase hex characters there.
  content += '\t' + std::to_string(entry.size) + '\t' + entry.sha256 + '\t' + std::to_string(entry.processId);
  return content + '\t' + QuarantineIndexCheck(content) + '\n';
}

std::optional<QuarantineIndexEntry> ParseQuarantineIndexLine(std::string_view line) {
  // A trailing carriage return is dropped, so a line ending in CRLF still matches its check.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t lastTab = line.rfind('\t');
  if (lastTab == std::string_view::npos || line.substr(lastTab + 1) != QuarantineIndexCheck(line.substr(0, lastTab))) {
    return std::nullopt;
  }
  const std::vector<std::string_view> fields = SplitTabs(line.substr(0, lastTab));
  // The tag, four texts, size, hash and process id; the check was split off before.
  if (fields.size() != 8 || fields[0] != kQuarantineIndexTag) return std::nullopt;
  QuarantineIndexEntry entry;
  auto copy = Unescape(fields[1]), original = Unescape(fields[2]), signature = Unescape(fields[3]),
       time = Unescape(fields[4]);
  auto size = ParseDecimal<std::uint64_t>(fields[5]);
  auto processId = ParseDecimal<std::uint32_t>(fields[7]);
  // Only the copy name must be non-empty; the other texts may be empty.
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

QuarantineIndex ParseQuarantineIndex(std::string_view bytes, std::size_t offset) {
  QuarantineIndex index;
  // An offset past the end gives an empty index.
  if (offset > bytes.size()) offset = bytes.size();
  bytes.remove_prefix(offset);
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view line = bytes.substr(0, end);
    // Blank lines are skipped without counting as damaged, and a last line without a newline is
    // still parsed.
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
