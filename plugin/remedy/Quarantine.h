// The scrambled quarantine copy that remediation keeps of an infected file
// before deleting it. File format and names: include/QuarantineFormat.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where the quarantine copies of one module object go.
struct QuarantineStore {
  std::wstring folder;  // formed on first use, ends in a backslash
  // Names of the copies made in the module object's life, in order.
  std::vector<std::wstring> names;
};

// A copy in place: its file name in the quarantine folder, and the size and
// SHA-256 of the original bytes, measured while they were copied.
struct QuarantineCopy {
  std::wstring name;
  std::uint64_t size = 0;
  std::string sha256;
};

// Copies `filePath`, scrambled, into the store's folder (ExeFolder +
// "virBackup\", formed on first use with the suite's access list and created
// again whenever it is missing). True only when a complete copy exists under
// a name of its own; otherwise nothing is left behind and no copy made
// earlier is touched. Each copy made gets its line in the quarantine index
// (remedy/QuarantineIndex.h), naming `virusName` and `processId`, the process
// the file was found in; `virusName` must not be null. `made`, when given,
// receives the copy's name, size and hash.
bool QuarantineFile(QuarantineStore& store, const wchar_t* filePath, const wchar_t* virusName, std::uint32_t processId,
                    QuarantineCopy* made = nullptr) noexcept;

// Writes the scrambled copy of `filePath` into `folder` (ending in a
// backslash): first under a temporary name, then renamed, without replacing
// anything, to the first free copy name for the file's name made safe
// (SafeFileName: never a stream, never a device). A name that another
// writer takes meanwhile is passed over for the next number. True when the
// whole file is in place; `copy` then says where and what.
bool CopyToQuarantine(const std::wstring& filePath, const std::wstring& folder, QuarantineCopy& copy) noexcept;
