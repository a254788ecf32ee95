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

#include <cstddef>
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

struct QuarantineIndex {
  std::vector<QuarantineIndexEntry> entries;  // every valid line, in file order
  std::size_t damagedLines = 0;               // non-empty lines that failed their check
};

// The check of a line's content (everything before its last TAB).
std::string QuarantineIndexCheck(std::string_view content);

// One whole line, "\n" included.
std::string FormatQuarantineIndexLine(const QuarantineIndexEntry& entry);

// One line without its "\n" (a trailing "\r" is tolerated); empty when the
// line is torn, altered or not an index line.
std::optional<QuarantineIndexEntry> ParseQuarantineIndexLine(std::string_view line);

// Reads the index's bytes from `offset` on (0: all of it; a later offset
// gives the lines appended since the file had that size).
QuarantineIndex ParseQuarantineIndex(std::string_view bytes, std::size_t offset = 0);
