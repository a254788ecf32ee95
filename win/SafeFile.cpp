#include "win/SafeFile.h"

#include "win/PathRules.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

// A name taken by a file of another writer (a second host in the same
// folder, a crashed run's leftover) is skipped; after this many the folder
// is not usable for temporary files.
constexpr int kTemporaryNameAttempts = 100;

std::atomic<std::uint32_t> temporaryNumber{0};

std::wstring TemporaryName() {
  return std::wstring(kTemporaryFilePrefix) + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(++temporaryNumber) + std::wstring(kTemporaryFileExtension);
}

}  // namespace

bool IsNameTaken(DWORD error) noexcept { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

bool RenameFile(const std::wstring& from, const std::wstring& to, Replace replace) noexcept {
  try {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace == Replace::Existing ? MOVEFILE_REPLACE_EXISTING : 0);
    return ::MoveFileExW(LongPathForm(from).c_str(), LongPathForm(to).c_str(), flags) != FALSE;
  } catch (...) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

AtomicFile::~AtomicFile() { Discard(); }

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : file_(std::move(other.file_)),
      temporaryPath_(std::exchange(other.temporaryPath_, {})),
      finished_(other.finished_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Discard();
    file_ = std::move(other.file_);
    temporaryPath_ = std::exchange(other.temporaryPath_, {});
    finished_ = other.finished_;
  }
  return *this;
}

AtomicFile AtomicFile::CreateIn(const std::wstring& folder) noexcept {
  AtomicFile created;
  try {
    const std::wstring full = NormalizedPath(folder);
    if (full.empty()) return created;
    const std::wstring prefix = full.back() == L'\\' ? full : full + L"\\";
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      std::wstring path = prefix + TemporaryName();
      // CREATE_NEW: a name that someone else holds is never opened, so the
      // bytes written here go to a file that only this writer knows.
      UniqueFile file(::CreateFileW(LongPathForm(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file) {
        created.file_ = std::move(file);
        created.temporaryPath_ = std::move(path);
        return created;
      }
      if (!IsNameTaken(::GetLastError())) return created;
    }
    ::SetLastError(ERROR_FILE_EXISTS);
  } catch (...) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return created;
}

bool AtomicFile::Write(std::span<const std::uint8_t> bytes) noexcept {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr)) return false;
    if (written == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes = bytes.subspan(written);
  }
  return true;
}

bool AtomicFile::Finish() noexcept {
  if (finished_) return true;
  // Some file systems report a full disk only when the data is flushed, and
  // the rename must never make a name point at bytes still in the cache.
  if (!::FlushFileBuffers(file_.get())) return false;
  if (!file_.close()) return false;
  finished_ = true;
  return true;
}

bool AtomicFile::Commit(const std::wstring& destination, Replace replace) noexcept {
  if (temporaryPath_.empty()) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!Finish() || !RenameFile(temporaryPath_, destination, replace)) return false;
  temporaryPath_.clear();
  return true;
}

void AtomicFile::Discard() noexcept {
  file_.reset();
  if (temporaryPath_.empty()) return;
  const DWORD error = ::GetLastError();
  try {
    ::DeleteFileW(LongPathForm(temporaryPath_).c_str());
  } catch (...) {
    ::DeleteFileW(temporaryPath_.c_str());
  }
  temporaryPath_.clear();
  ::SetLastError(error);
}

bool WriteFileAtomically(const std::wstring& path, std::span<const std::uint8_t> bytes, Replace replace) noexcept {
  try {
    AtomicFile file = AtomicFile::CreateIn(FolderOfPath(path));
    return file && file.Write(bytes) && file.Commit(path, replace);
  } catch (...) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

std::wstring FolderOfPath(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return L".";
  // Keep the separator of a root ("C:\", "\"), which alone names the folder.
  if (separator == 0 || (separator == 2 && path[1] == L':')) return path.substr(0, separator + 1);
  return path.substr(0, separator);
}
