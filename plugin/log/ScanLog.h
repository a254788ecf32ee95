// The scan log of a run, "log\memScan.log" beside the module: GBK text with
// CR LF line ends. The header is written when the log thread starts (or,
// when another run's writer still holds the file, as soon as it is free);
// the entries (one per detection) and the totals once the scan pass has
// ended. The file is one run's alone while it is written.
// Nothing in the plug-in reads the log back; the host learns its path from
// GetLogPath.
#pragma once

#include "scan/ScanContext.h"
#include "win/UniqueHandle.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Most lines are formatted in a buffer of this size (NUL included).
constexpr std::size_t kLogLineBuffer = 128;

// Formats one narrow line with printf rules. A line longer than the line
// buffer (a long virus name or path) is formatted again in a buffer of its
// own size, so no text is ever cut. Empty when the format itself fails.
std::string FormatLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The header's start-time line: year right-aligned in four places, the rest
// zero-padded to two.
std::string FormatStartTimeLine(const SYSTEMTIME& time);

// `text` in `codePage` (the log uses CP_THREAD_ACP), or "(null)" when the
// conversion fails. Characters the code page lacks become '?' (never a
// best-fit look-alike, which would name another file); the conversion fails
// only for a code page the system does not know. The log is for people:
// programs take the exact paths from the run record.
std::string NarrowForLog(std::wstring_view text, UINT codePage);

// Creates `folder` when it is missing (one level), creates or replaces
// "memScan.log" in it and writes the header. The file stays closed to every
// other opener, reader or writer, until the handle is closed. A log that
// another writer holds is waited for: while `passEnded` is unsignalled, and
// then for at most 30 seconds (null `passEnded`: the pass is over). Empty
// owner when the file cannot be created, or is still held after that.
UniqueFile OpenScanLog(const std::wstring& folder, HANDLE passEnded);
UniqueFile OpenScanLog(const std::wstring& folder);

// Counts the processes running now, for the log's process total.
using RunningProcessCounter = std::function<std::uint32_t()>;

// Writes the whole log of one run into `folder`: the header as soon as the
// file is free (OpenScanLog); then,
// once `passEnded` is signalled (null: the pass has already ended), one entry
// per record of `detections`, the closing rule and the totals, whose process
// count `countRunning` gives at that moment. When the wait on `passEnded`
// fails, the pass may still be running, so nothing after the header is
// written. A folder that cannot be named (empty) gets no log, but the wait
// still happens, so that the log thread's life always covers the pass.
// Always 1 (the log thread's result).
std::int32_t WriteScanLogIn(const std::wstring& folder, const DetectionList& detections, HANDLE passEnded,
                            const RunningProcessCounter& countRunning) noexcept;
