#include "log/ScanLog.h"

#include "common/Paths.h"
#include "log/LogTexts.h"
#include "record/TextConversion.h"
#include "scan/Outcome.h"
#include "win/FolderAccess.h"

#include <shlwapi.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// Written by one call each, like every line, so that a reader never sees half
// a line; failed writes are not examined, the next line is written as usual.
void WriteLine(HANDLE file, std::string_view line) noexcept {
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string VFormatLine(const char* format, std::va_list arguments) {
  char buffer[kLogLineBuffer];
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, arguments);
  std::string line;
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof(buffer)) {
    line.assign(buffer, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    std::vector<char> large(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    line.assign(large.data(), static_cast<std::size_t>(length));
  }
  va_end(again);
  return line;
}

void WriteEntry(HANDLE file, const DetectionRecord* record) {
  const UINT codePage = CP_THREAD_ACP;
  const std::string name = record ? NarrowForLog(record->virusName, codePage) : logtext::kAbsent;
  const std::string path = record ? NarrowForLog(record->filePath, codePage) : logtext::kAbsent;
  WriteLine(file, FormatLogLine(logtext::kVirusName, name.c_str()));
  WriteLine(file, FormatLogLine(logtext::kImagePath, path.c_str()));
  // Every record whose file is still there (deletion failed, quarantine copy
  // failed, or never remediated) gets the failure line, which names the
  // process so that the user can find it.
  if (record && record->outcome == OutcomeMemoryOnly) {
    WriteLine(file, logtext::kMemoryOnly);
  } else if (record && IsCleanedOutcome(record->outcome)) {
    WriteLine(file, logtext::kCleaned);
  } else {
    const int processId = record ? static_cast<int>(record->processId) : 0;
    WriteLine(file, FormatLogLine(logtext::kCleanFailed, processId));
  }
}

void WriteEntriesAndTotals(HANDLE file, const DetectionList& detections, const RunningProcessCounter& countRunning) {
  const std::size_t count = detections.size();
  std::size_t cleaned = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const DetectionRecord* record = detections[i].get();
    WriteEntry(file, record);
    if (record && IsCleanedOutcome(record->outcome)) ++cleaned;
  }
  WriteLine(file, logtext::kRule);
  // Listed now, after the terminations of the pass: the count may differ
  // from the total the host was given at the start.
  const std::uint32_t running = countRunning ? countRunning() : 0;
  WriteLine(file, FormatLogLine(logtext::kProcessesScanned, static_cast<int>(running)));
  WriteLine(file, FormatLogLine(logtext::kInfectedFound, static_cast<int>(count)));
  WriteLine(file, FormatLogLine(logtext::kInfectedCleaned, static_cast<int>(cleaned)));
}

// A log that another run's writer still holds (a second host running the
// plug-in in the same folder) is waited for, so that each run's log is
// written whole by that run alone: tried again at this interval while this
// run's pass goes on, and for at most kLogWaitAfterPassMs once it has ended.
constexpr DWORD kLogRetryMs = 100;
constexpr DWORD kLogWaitAfterPassMs = 30000;

// Opens the log for this writer alone: neither readers nor other writers get
// in until it is closed, and creating it over a log that is still held fails
// rather than cutting that log short.
UniqueFile CreateLogFile(const std::wstring& path) {
  return UniqueFile(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
}

UniqueFile CreateLogFileWhenFree(const std::wstring& path, HANDLE passEnded) {
  DWORD waitedAfterPass = 0;
  for (;;) {
    UniqueFile file = CreateLogFile(path);
    if (file || ::GetLastError() != ERROR_SHARING_VIOLATION) return file;
    const bool passOver = passEnded == nullptr || ::WaitForSingleObject(passEnded, kLogRetryMs) != WAIT_TIMEOUT;
    if (passOver) {
      if (waitedAfterPass >= kLogWaitAfterPassMs) return file;
      ::Sleep(kLogRetryMs);
      waitedAfterPass += kLogRetryMs;
    }
  }
}

// True once the pass is known to have ended.
bool AwaitPassEnd(HANDLE passEnded) noexcept {
  return passEnded == nullptr || ::WaitForSingleObject(passEnded, INFINITE) == WAIT_OBJECT_0;
}

}  // namespace

std::string FormatLogLine(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::string line = VFormatLine(format, arguments);
  va_end(arguments);
  return line;
}

std::string FormatStartTimeLine(const SYSTEMTIME& time) {
  return FormatLogLine(logtext::kStartTime, time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond);
}

std::string NarrowForLog(std::wstring_view text, UINT codePage) {
  // Like the whole string with its terminator: the text ends at its first NUL.
  const std::wstring_view visible = text.substr(0, text.find(L'\0'));
  std::optional<NarrowText> narrow = NarrowFromWide(visible, codePage);
  return narrow ? std::move(narrow->text) : std::string(logtext::kAbsent);
}

UniqueFile OpenScanLog(const std::wstring& folder, HANDLE passEnded) {
  SYSTEMTIME start{};
  ::GetLocalTime(&start);
  // Made with the suite's access list (a log planted by another user would
  // be read as this run's); a link in its place is not written through.
  if (!EnsureSuiteFolder(folder)) return UniqueFile();
  UniqueFile file = CreateLogFileWhenFree(folder + L"\\memScan.log", passEnded);
  if (!file) return file;
  WriteLine(file.get(), logtext::kTitle);
  WriteLine(file.get(), logtext::kWideRule);
  WriteLine(file.get(), FormatStartTimeLine(start));
  WriteLine(file.get(), logtext::kRule);
  WriteLine(file.get(), logtext::kScanning);
  return file;
}

UniqueFile OpenScanLog(const std::wstring& folder) { return OpenScanLog(folder, nullptr); }

std::int32_t WriteScanLogIn(const std::wstring& folder, const DetectionList& detections, HANDLE passEnded,
                            const RunningProcessCounter& countRunning) noexcept {
  UniqueFile file;
  try {
    if (!folder.empty()) file = OpenScanLog(folder, passEnded);
  } catch (...) {
  }
  // Waited for even without a file, so that the log thread's life always
  // covers the pass, as the module's one-run-at-a-time rule expects.
  if (!AwaitPassEnd(passEnded) || !file) return 1;
  try {
    WriteEntriesAndTotals(file.get(), detections, countRunning);
  } catch (...) {
    // Out of memory for a line: the lines so far stay, the file is closed.
  }
  return 1;
}
