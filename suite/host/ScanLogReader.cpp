/*
 * Turns the raw bytes of the plug-in's scan log into decoded lines, detections and totals.
 * SplitLines cuts the bytes into lines and LogParser takes them in order, matching each against
 * the fixed labels encoded as GBK before it decodes anything. A virus-name line opens a new
 * detection; later image-path and outcome lines fill in the most recent one. Total lines set the
 * counts wherever they appear, and every line is also kept as text.
 */
#include "ScanLogReader.h"

#include <windows.h>

namespace {

constexpr UINT kGbk = 936;

// Asks for the needed length first, then converts into a buffer of exactly that size. Empty input
// returns early because the conversion fails on zero bytes; bytes it cannot convert also give an
// empty string.
std::wstring Decode(std::string_view bytes, UINT codePage) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int length = ::MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), size, text.data(), length);
  return text;
}

std::string EncodeGbk(std::wstring_view text) {
  const int size = static_cast<int>(text.size());
  const int length = ::WideCharToMultiByte(kGbk, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(std::max(length, 0)), '\0');
  ::WideCharToMultiByte(kGbk, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

// The labels the log writes before its variable parts, as GBK bytes, so that
// a line is recognised before deciding how to decode the rest of it.
struct Labels {
  std::string virusName = EncodeGbk(L"病毒名：");
  std::string imagePath = EncodeGbk(L"镜像路径：");
  std::string cleanedOk = EncodeGbk(L"处理结果：清理成功");
  std::string cleanFailed = EncodeGbk(L"处理结果：清理失败");
  std::string memoryOnly = EncodeGbk(L"处理结果：仅内存感染");
  std::string pid = EncodeGbk(L"PID：");
  std::string processesListed = EncodeGbk(L"一共扫描进程：");
  std::string infected = EncodeGbk(L"发现被感染进程：");
  std::string cleaned = EncodeGbk(L"清理被感染进程：");
};

// Skips leading tabs and spaces, takes an optional minus, then reads digits. It stops reading once
// the value reaches 2147483647, so the int64 cannot overflow and any further digits are dropped.
// For example, " 42 个" gives 42, and "x1" gives nothing.
std::optional<std::int64_t> LeadingNumber(std::string_view text) {
  while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  while (!text.empty() && text.front() >= '0' && text.front() <= '9' && value < 0x7fffffff) {
    value = value * 10 + (text.front() - '0');
    text.remove_prefix(1);
  }
  return negative ? -value : value;
}

// Splits on '\n' and drops one '\r' before it. A final line end adds no empty line, but blank
// lines in the middle stay as empty entries. For example, "a\r\n\r\nb\n" gives {"a", "", "b"}.
std::vector<std::string_view> SplitLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

// A line whose label is known: the label decoded as GBK, the rest as the
// variable texts' code page.
std::wstring DecodeLabelled(std::string_view line, std::size_t labelSize, UINT variableCodePage) {
  // The label is known to be GBK, while the text after it is in the variable code page. Decoding
  // the whole line with either one alone would garble the other part.
  return Decode(line.substr(0, labelSize), kGbk) + Decode(line.substr(labelSize), variableCodePage);
}

class LogParser {
 public:
  explicit LogParser(UINT variableCodePage) : codePage_(variableCodePage) {}

  void Take(std::string_view line) {
    // Order matters here: only this line creates a detection. Path and outcome lines that come
    // before any virus name change no detection.
    if (line.starts_with(labels_.virusName)) {
      report_.detections.push_back({});
      report_.detections.back().virusName = Decode(line.substr(labels_.virusName.size()), codePage_);
      report_.lines.push_back(DecodeLabelled(line, labels_.virusName.size(), codePage_));
      return;
    }
    if (line.starts_with(labels_.imagePath)) {
      if (!report_.detections.empty()) {
        report_.detections.back().path = Decode(line.substr(labels_.imagePath.size()), codePage_);
      }
      report_.lines.push_back(DecodeLabelled(line, labels_.imagePath.size(), codePage_));
      return;
    }
    TakeFixedLine(line);
    // Lines with no variable part are decoded whole as GBK, whether or not they matched a label.
    report_.lines.push_back(Decode(line, kGbk));
  }

  // Moves the report out, so the parser holds an empty report afterwards.
  ScanLogReport Finish() { return std::move(report_); }

 private:
  void TakeFixedLine(std::string_view line) {
    if (line.starts_with(labels_.cleanedOk) && !report_.detections.empty()) {
      report_.detections.back().cleaned = true;
    } else if (line.starts_with(labels_.memoryOnly) && !report_.detections.empty()) {
      report_.detections.back().cleaned = true;
      report_.detections.back().memoryOnly = true;
    } else if (line.starts_with(labels_.cleanFailed) && !report_.detections.empty()) {
      LogDetection& detection = report_.detections.back();
      detection.cleaned = false;
      // The PID label is searched anywhere in the failed line. A missing or negative number leaves
      // processId empty.
      const std::size_t pid = line.find(labels_.pid);
      if (pid != std::string_view::npos) {
        const auto value = LeadingNumber(line.substr(pid + labels_.pid.size()));
        if (value && *value >= 0) detection.processId = static_cast<std::uint32_t>(*value);
      }
    } else {
      // A line matches at most one of these labels. If a total appears more than once, the last
      // value wins.
      TakeTotal(line, labels_.processesListed, report_.processesListed);
      TakeTotal(line, labels_.infected, report_.infected);
      TakeTotal(line, labels_.cleaned, report_.cleaned);
    }
  }

  static void TakeTotal(std::string_view line, const std::string& label, std::optional<std::int32_t>& total) {
    if (!line.starts_with(label)) return;
    const auto value = LeadingNumber(line.substr(label.size()));
    if (value) total = static_cast<std::int32_t>(*value);
  }

  UINT codePage_;
  Labels labels_;
  ScanLogReport report_;
};

}  // namespace

ScanLogReport ParseScanLog(std::string_view bytes, unsigned variableCodePage) {
  LogParser parser(variableCodePage);
  for (std::string_view line : SplitLines(bytes)) parser.Take(line);
  return parser.Finish();
}
