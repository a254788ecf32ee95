// The scrambled quarantine copy that remediation keeps of an infected file
// before deleting it. File format and names: include/QuarantineFormat.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Where the quarantine copies of one module object go, and the names given
// so far.
struct QuarantineStore {
  std::wstring folder;  // formed on first use, ends in a backslash
  // Original path -> quarantine file name of every file quarantined in the
  // module object's life, so that a file copied again replaces its own copy
  // and never another file's.
  std::vector<std::pair<std::wstring, std::wstring>> names;
};

// A copy made: its file name in the store's folder, and the SHA-256 of the
// file's bytes (empty when it could not be taken).
struct QuarantinedCopy {
  std::wstring name;
  std::string sha256;
};

// Copies `filePath`, scrambled, into the store's folder (ExeFolder +
// "virBackup\", formed on first use and created again whenever it is
// missing). True only when a complete copy exists; otherwise no incomplete
// copy is left behind. Each copy made gets its line in the quarantine index
// (remedy/QuarantineIndex.h), naming `virusName` and `processId`, the process
// the file was found in; `virusName` must not be null. `made`, when given,
// receives the copy's name and hash.
bool QuarantineFile(QuarantineStore& store, const wchar_t* filePath, const wchar_t* virusName, std::uint32_t processId,
                    QuarantinedCopy* made = nullptr) noexcept;

// Writes the scrambled copy of `filePath` to the file `quarantinePath`.
// `replace`: the path is this file's own earlier copy and may be replaced;
// otherwise an existing file is never touched and the call fails with
// ERROR_FILE_EXISTS in GetLastError(). True when the whole file was copied;
// otherwise anything written is removed again.
bool CopyToQuarantine(const std::wstring& filePath, const std::wstring& quarantinePath, bool replace) noexcept;
