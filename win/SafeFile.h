// Writing files so that no reader ever sees half of one and no writer ever
// takes another's name: the bytes go to a fresh temporary file in the
// destination's folder, are flushed, and the finished file is renamed into
// place with write-through. The rename replaces an existing file only when
// the caller says so; otherwise it fails and the caller can choose another
// name. Paths of any length (LongPathForm).
#pragma once

#include "win/UniqueHandle.h"

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>

enum class Replace { Never, Existing };

// Ends of a temporary file's name: "~zq<process>-<number>.tmp". Nothing that
// lists finished files (quarantine copies end in ".mvr") ever matches it.
inline constexpr std::wstring_view kTemporaryFilePrefix = L"~zq";
inline constexpr std::wstring_view kTemporaryFileExtension = L".tmp";

// True for the errors with which a rename or a creation reports that the
// name is taken.
bool IsNameTaken(DWORD error) noexcept;

// Renames `from` to `to`, with write-through, so that the new name is on
// disk when the call returns. With Replace::Never an existing `to` is never
// touched: the call fails, and IsNameTaken(GetLastError()) tells why.
bool RenameFile(const std::wstring& from, const std::wstring& to, Replace replace) noexcept;

// A file under construction: a temporary file in the folder where it will
// end up, open for writing and shared with nobody. Dropped without Commit,
// it is removed, so a failure or a refusal leaves nothing behind.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // A fresh temporary file in `folder` (created, never an existing one
  // opened). Empty (false) on failure, with the error in GetLastError().
  static AtomicFile CreateIn(const std::wstring& folder) noexcept;

  explicit operator bool() const noexcept { return !temporaryPath_.empty(); }
  HANDLE Handle() const noexcept { return file_.get(); }
  const std::wstring& TemporaryPath() const noexcept { return temporaryPath_; }

  // Writes all of `bytes`; a short write fails with ERROR_WRITE_FAULT.
  bool Write(std::span<const std::uint8_t> bytes) noexcept;

  // Flushes and closes the file (once), then renames it to `destination`,
  // which must lie in the same folder. On failure the temporary file stays
  // with this owner, so that the caller may try another name.
  bool Commit(const std::wstring& destination, Replace replace) noexcept;

 private:
  bool Finish() noexcept;
  void Discard() noexcept;

  UniqueFile file_;
  std::wstring temporaryPath_;  // empty once committed or discarded
  bool finished_ = false;
};

// The whole of `bytes` as the file `path`, which either keeps what it held
// or holds exactly the new bytes, whatever happens on the way.
bool WriteFileAtomically(const std::wstring& path, std::span<const std::uint8_t> bytes, Replace replace) noexcept;

// The folder part of `path` (up to its last separator, without it); "." for
// a bare name.
std::wstring FolderOfPath(const std::wstring& path);
