// The scrambled quarantine copy that remediation keeps of an infected file
// before deleting it. File format and names: remedy/QuarantineFormat.h.
#pragma once

#include "module/ScanContext.h"

#include <cstdint>
#include <string>

// Copies `filePath`, scrambled, into the quarantine folder (ExeFolder +
// "virBackup\", formed on first use and created again whenever it is
// missing). 1 only when a complete copy exists; 0 otherwise, and then no
// incomplete copy is left behind. Each copy made gets its line in the
// quarantine index (remedy/QuarantineIndex.h), naming `virusName` and the
// process being scanned; `virusName` must not be null.
std::int32_t QuarantineFile(ScanContext& context, const wchar_t* filePath, const wchar_t* virusName) noexcept;

// Writes the scrambled copy of `filePath` to the file `quarantinePath`.
// `replace`: the path is this file's own earlier copy and may be replaced;
// otherwise an existing file is never touched and the call fails with
// ERROR_FILE_EXISTS in GetLastError(). 1 when the whole file was copied; 0
// otherwise, with anything written removed again.
std::int32_t CopyToQuarantine(const std::wstring& filePath, const std::wstring& quarantinePath, bool replace) noexcept;
