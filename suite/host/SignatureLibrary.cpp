/*
 * Loads the suite's engine from below the host folder, opens the library through it and reads its
 * facts. The date and the count are asked only after the engine reports the expected interface
 * version. Any failed step returns the facts gathered so far, with opened false until the library
 * has opened. The path helpers append relative parts directly, so hostFolder must end in a
 * backslash.
 */
#include "SignatureLibrary.h"

#include "win/UniqueHandle.h"

#include <ZQDataScan.h>
#include <windows.h>

#include <cwchar>

namespace {

// Only an engine that reports this version gives DataScanGetLibDate and
// DataScanGetSignatureCount an argument; another engine's exports of those
// names must not be called.
bool SpeaksOurInterface(HMODULE engine) {
  const auto version = GetProc<DataScanInterfaceVersionFn>(engine, "DataScanInterfaceVersion");
  return version != nullptr && version() == kDataScanInterfaceVersion;
}

}  // namespace

std::wstring EnginePath(const std::wstring& hostFolder) { return hostFolder + L"zq\\kernel\\ZQDataScan.dll"; }

std::wstring LibraryPath(const std::wstring& hostFolder) { return hostFolder + L"zq\\kernel\\zqdata.vlb"; }

SignatureLibraryFacts ReadSignatureLibraryFacts(const std::wstring& hostFolder) {
  SignatureLibraryFacts facts;
  const std::wstring engine = EnginePath(hostFolder);
  // LOAD_WITH_ALTERED_SEARCH_PATH searches the engine's own folder for its dependencies, not the
  // host's.
  UniqueLibrary library(::LoadLibraryExW(engine.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!library) return facts;
  const auto open = GetProc<DataScanNewWFn>(library.get(), "DataScanNewW");
  const auto close = GetProc<DataScanDeleteFn>(library.get(), "DataScanDelete");
  // The version is checked before the lookups, so another engine's date and count exports stay
  // null and are never called.
  const bool ours = SpeaksOurInterface(library.get());
  const auto date = ours ? GetProc<DataScanGetLibDateFn>(library.get(), "DataScanGetLibDate") : nullptr;
  const auto count = ours ? GetProc<DataScanGetSignatureCountFn>(library.get(), "DataScanGetSignatureCount") : nullptr;
  if (open == nullptr || close == nullptr) return facts;
  const ZqScannerHandle scanner = open(LibraryPath(hostFolder).c_str());
  if (scanner == 0) return facts;
  facts.opened = true;
  if (date != nullptr) facts.libraryDate = date(scanner);
  if (count != nullptr) {
    const std::int32_t signatures = count(scanner);
    // A negative count is taken as no answer, which leaves signatureCount absent.
    if (signatures >= 0) facts.signatureCount = signatures;
  }
  // The scanner is closed while the engine is still loaded.
  close(scanner);
  return facts;
}

std::wstring FormatLibraryDate(std::uint32_t yyyymmdd) {
  // 20240229 splits into 2024, 2 and 29. Zero fails on the year, and 20241301 fails on the month.
  // Day 31 passes for any month.
  const std::uint32_t year = yyyymmdd / 10000, month = yyyymmdd / 100 % 100, day = yyyymmdd % 100;
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return {};
  wchar_t text[16];
  // Sixteen characters hold the ten of "YYYY-MM-DD" plus the terminator.
  std::swprintf(text, 16, L"%04u-%02u-%02u", year, month, day);
  return text;
}
