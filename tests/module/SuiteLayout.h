// A suite folder laid out for one run of the plug-in through slot_host.exe:
//   <root>\slot_host.exe, <root>\WyMemScan.dll,
//   <root>\zq\kernel\ZQDataScan.dll (a chosen engine), <root>\zq\Kernel\zqdata.vlb
// The library is the fixture engine's text, or a copy of a compiled library
// for the suite's engine (UseLibraryFile).
#pragma once

#include "TestSupport.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

struct SuiteLayout {
  zqtest::TempFolder root;

  // `engine`: a file in the bin folder to install as the engine (empty: none).
  explicit SuiteLayout(const std::wstring& engine, const std::string& library = "") {
    zqtest::CopyTo(zqtest::BinPath(L"slot_host.exe"), root / L"slot_host.exe");
    zqtest::CopyTo(zqtest::BinPath(L"WyMemScan.dll"), root / L"WyMemScan.dll");
    zqtest::MakeFolders(root / L"zq\\kernel");
    if (!engine.empty()) zqtest::CopyTo(zqtest::BinPath(engine), EnginePath());
    zqtest::WriteText(LibraryPath(), library);
  }

  // `library`: a file in the bin folder.
  bool UseLibraryFile(const std::wstring& library) const {
    return zqtest::CopyTo(zqtest::BinPath(library), LibraryPath());
  }

  std::wstring EnginePath() const { return root / L"zq\\kernel\\ZQDataScan.dll"; }
  std::wstring LibraryPath() const { return root / L"zq\\Kernel\\zqdata.vlb"; }
  std::string CoverageRecord() const { return zqtest::ReadText(root / L"log\\memScan.coverage.json"); }
  std::string EngineCalls() const { return zqtest::ReadText(EnginePath() + L".calls.txt"); }

  // Runs the host and returns its output, one event per line.
  std::vector<std::string> Run(const std::wstring& arguments = L"", DWORD timeoutMs = 120000) const {
    const auto result = zqtest::RunProgram(root / L"slot_host.exe", arguments, timeoutMs);
    std::vector<std::string> lines;
    std::istringstream text(result.output);
    for (std::string line; std::getline(text, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
};

using Lines = std::vector<std::string>;

inline bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The lines that start with `prefix`, in order.
inline Lines Matching(const Lines& lines, const std::string& prefix) {
  Lines found;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
               [&](const std::string& line) { return StartsWith(line, prefix); });
  return found;
}

inline Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

inline std::string Utf8(const std::wstring& text) {
  std::string narrow;
  for (wchar_t c : text) narrow.push_back(static_cast<char>(c));  // test paths are ASCII
  return narrow;
}
