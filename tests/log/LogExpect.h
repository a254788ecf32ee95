// The log's expected bytes, built independently of the writer: its fixed
// texts as GBK (code page 936) bytes, with their English meaning.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace logexpect {

// "Tavi memory scan log" + empty line.
inline const std::string kTitle = "Tavi\xC4\xDA\xB4\xE6\xC9\xA8\xC3\xE8\xC8\xD5\xD6\xBE\r\n\r\n";
inline const std::string kWideRule = std::string(65, '-') + "\r\n";
// "Scan start time " (ends in an ASCII space).
inline const std::string kStartTimeLabel = "\xC9\xA8\xC3\xE8\xBF\xAA\xCA\xBC\xCA\xB1\xBC\xE4 ";
inline const std::string kRule = std::string(40, '-') + "\r\n";
// "Scanning memory" + two full-width ellipses + empty line.
inline const std::string kScanning = "\xBF\xAA\xCA\xBC\xC9\xA8\xC3\xE8\xC4\xDA\xB4\xE6\xA1\xAD\xA1\xAD\r\n\r\n";
// "Virus name:" / "Image path:" (full-width colons).
inline const std::string kVirusName = "\xB2\xA1\xB6\xBE\xC3\xFB\xA3\xBA";
inline const std::string kImagePath = "\xBE\xB5\xCF\xF1\xC2\xB7\xBE\xB6\xA3\xBA";
// "Result: cleaning failed" + TAB + "PID:".
inline const std::string kCleanFailed =
    "\xB4\xA6\xC0\xED\xBD\xE1\xB9\xFB\xA3\xBA\xC7\xE5\xC0\xED\xCA\xA7\xB0\xDC\tPID\xA3\xBA";
// "Result: cleaned" + empty line.
inline const std::string kCleaned = "\xB4\xA6\xC0\xED\xBD\xE1\xB9\xFB\xA3\xBA\xC7\xE5\xC0\xED\xB3\xC9\xB9\xA6\r\n\r\n";
// "Processes scanned in all:" / "Infected processes found:" / "... cleaned:".
inline const std::string kProcessesScanned = "\xD2\xBB\xB9\xB2\xC9\xA8\xC3\xE8\xBD\xF8\xB3\xCC\xA3\xBA\t";
inline const std::string kInfectedFound = "\xB7\xA2\xCF\xD6\xB1\xBB\xB8\xD0\xC8\xBE\xBD\xF8\xB3\xCC\xA3\xBA\t";
inline const std::string kInfectedCleaned = "\xC7\xE5\xC0\xED\xB1\xBB\xB8\xD0\xC8\xBE\xBD\xF8\xB3\xCC\xA3\xBA\t";
// " (measure word for processes)" + line end.
inline const std::string kCountEnd = " \xB8\xF6\r\n";

// Offset of the start-time line: after the title and the wide rule.
inline constexpr std::size_t kStartTimeOffset = 20 + 67;

inline std::string StartTimeLine(int year, int month, int day, int hour, int minute, int second) {
  char text[64];
  std::snprintf(text, sizeof(text), "%4d/%02d/%02d %02d:%02d:%02d\r\n", year, month, day, hour, minute, second);
  return kStartTimeLabel + text;
}

inline std::string Header(const std::string& startTimeLine) {
  return kTitle + kWideRule + startTimeLine + kRule + kScanning;
}

inline std::string Entry(const std::string& name, const std::string& path, bool cleaned, unsigned processId) {
  std::string entry = kVirusName + name + "\r\n" + kImagePath + path + "\r\n";
  return entry + (cleaned ? kCleaned : kCleanFailed + std::to_string(processId) + "\r\n\r\n");
}

inline std::string Totals(int processes, int found, int cleaned) {
  return kRule + "\r\n" + kProcessesScanned + std::to_string(processes) + kCountEnd + kInfectedFound +
         std::to_string(found) + kCountEnd + kInfectedCleaned + std::to_string(cleaned) + kCountEnd;
}

// The start-time line as the log wrote it (up to and including its CR LF);
// empty when the log is too short to hold one.
inline std::string WrittenStartTimeLine(const std::string& log) {
  const std::size_t end = log.find("\r\n", kStartTimeOffset);
  if (end == std::string::npos) return {};
  return log.substr(kStartTimeOffset, end + 2 - kStartTimeOffset);
}

// Parses a start-time line; false when it does not have the line's shape.
inline bool ParseStartTimeLine(const std::string& line, SYSTEMTIME& time) {
  if (line.rfind(kStartTimeLabel, 0) != 0) return false;
  int year, month, day, hour, minute, second;
  if (std::sscanf(line.c_str() + kStartTimeLabel.size(), "%d/%d/%d %d:%d:%d", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    return false;
  }
  time = SYSTEMTIME{
      static_cast<WORD>(year),   static_cast<WORD>(month),  0, static_cast<WORD>(day), static_cast<WORD>(hour),
      static_cast<WORD>(minute), static_cast<WORD>(second), 0};
  return true;
}

// Seconds since 1601 of a local time, for comparing times.
inline long long Seconds(SYSTEMTIME time) {
  time.wDayOfWeek = 0;
  FILETIME file{};
  if (!::SystemTimeToFileTime(&time, &file)) return -1;
  return ((static_cast<long long>(file.dwHighDateTime) << 32) | file.dwLowDateTime) / 10000000;
}

}  // namespace logexpect
