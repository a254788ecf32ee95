// What the host can tell about the signature library before a run: it opens
// the library through the suite's own engine, as the plug-in will, and asks
// how many signatures it holds and how old it is. A library without
// signatures can find nothing, so a run on it would report "clean" falsely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct SignatureLibraryFacts {
  bool opened = false;  // the engine loaded and opened the library
  // Absent when the engine does not answer the question: an engine other
  // than the suite's own, or one without the entry point.
  std::optional<std::int32_t> signatureCount;
  std::uint32_t libraryDate = 0;  // YYYYMMDD; 0 unknown (likewise)
};

// Engine and library paths below the host's folder.
std::wstring EnginePath(const std::wstring& hostFolder);
std::wstring LibraryPath(const std::wstring& hostFolder);

// Loads zq\kernel\ZQDataScan.dll, opens zq\kernel\zqdata.vlb, reads the facts
// and unloads the engine again. Not opened: the run itself reports why.
SignatureLibraryFacts ReadSignatureLibraryFacts(const std::wstring& hostFolder);

// "2024-02-29" for 20240229; empty for 0 or a number that is no date.
std::wstring FormatLibraryDate(std::uint32_t yyyymmdd);
