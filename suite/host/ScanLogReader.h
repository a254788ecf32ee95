// Reads back the plug-in's scan log ("log\memScan.log"): its lines as text
// and the detections it lists.
//
// The log mixes two encodings: its fixed texts are GBK (code page 936)
// whatever the system, while virus names and image paths were converted with
// the ANSI code page of the plug-in's log thread. That thread ran in this
// process, so this process's thread ANSI code page (CP_THREAD_ACP) decodes
// them; on a Chinese system both are 936.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

struct LogDetection {
  std::wstring virusName;
  std::wstring path;
  bool cleaned = false;
  // Only the module's memory was infected: the process was ended, the file
  // on disk was found clean and kept (counts as cleaned).
  bool memoryOnly = false;
  // Only failed entries name the process ("PID：n").
  std::optional<std::uint32_t> processId;
};

struct ScanLogReport {
  std::vector<std::wstring> lines;  // every line, decoded, without line ends
  std::vector<LogDetection> detections;
  std::optional<std::int32_t> processesListed;  // totals; empty when absent
  std::optional<std::int32_t> infected;
  std::optional<std::int32_t> cleaned;
};

// `variableCodePage` decodes the virus names and paths (see above); the
// fixed texts are always decoded as GBK.
ScanLogReport ParseScanLog(std::string_view bytes, unsigned variableCodePage);
