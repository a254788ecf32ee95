#include "update/InstallStep.h"

#include "win/FolderHandle.h"
#include "win/UniqueHandle.h"

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr DWORD kCopyChunkBytes = 1u << 16;

bool IsInside(HANDLE handle, const InstallationBounds& bounds) {
  const std::optional<std::wstring> final = FinalPathOf(handle);
  return final && bounds.Holds(*final);
}

// `path` split at its last backslash into folder and name.
struct Place {
  std::wstring folder;
  std::wstring name;
};
std::optional<Place> PlaceOf(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos || slash + 1 >= path.size()) return std::nullopt;
  // "X:\name" lies in "X:\", not in "X:" (the drive's current folder).
  return Place{path.substr(0, slash == 2 ? 3 : slash), path.substr(slash + 1)};
}

// The folder of an entry and the name it acts on there. The folder is
// opened at the first attempt and kept for the others.
class EntryFolder {
 public:
  EntryFolder(const std::wstring& path, const InstallationBounds& bounds) : bounds_(bounds) {
    if (std::optional<Place> place = PlaceOf(path)) place_ = std::move(*place);
  }

  // The folder, when it is (still) inside the installation.
  const FolderHandle* Checked() {
    if (!place_) return nullptr;
    if (!folder_) folder_ = FolderHandle::Open(place_->folder);
    if (!folder_) return nullptr;
    if (!IsInside(folder_->get(), bounds_)) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    return &*folder_;
  }
  const std::wstring& Name() const { return place_->name; }

  // The existing file of that name, open for deletion, when it may be
  // touched: one name only, and inside the installation as its handle
  // names it (under Wine a handle opened through a link is named by
  // where the link leads). Empty with ERROR_FILE_NOT_FOUND when there is none.
  UniqueFile OpenTarget(const FolderHandle& folder) const {
    UniqueFile target = folder.OpenFile(Name(), DELETE | FILE_READ_ATTRIBUTES);
    if (!target) return {};
    DWORD refusal = ERROR_SUCCESS;
    if (LinkCount(target.get()) > 1) {
      refusal = ERROR_TOO_MANY_LINKS;
    } else if (!IsReparsePoint(target.get()) && !IsInside(target.get(), bounds_)) {
      refusal = ERROR_ACCESS_DENIED;
    }
    if (refusal == ERROR_SUCCESS) return target;
    target.reset();
    ::SetLastError(refusal);
    return {};
  }

 private:
  const InstallationBounds& bounds_;
  std::optional<Place> place_;
  std::optional<FolderHandle> folder_;
};

// The source of a copy: a file (not a link) inside the installation, shared
// for reading only so that nobody changes it while it is copied.
UniqueFile OpenSource(const std::wstring& path, const InstallationBounds& bounds) {
  UniqueFile source(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!source) return {};
  if (!IsReparsePoint(source.get()) && IsInside(source.get(), bounds)) return source;
  source.reset();
  ::SetLastError(ERROR_ACCESS_DENIED);
  return {};
}

bool CopyBytes(HANDLE from, HANDLE to) {
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) return false;
  std::vector<char> chunk(kCopyChunkBytes);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(from, chunk.data(), kCopyChunkBytes, &read, nullptr)) return false;
    if (read == 0) return true;
    DWORD written = 0;
    if (!::WriteFile(to, chunk.data(), read, &written, nullptr) || written != read) return false;
  }
}

bool DeleteAttempt(EntryFolder& entry) {
  const FolderHandle* folder = entry.Checked();
  if (folder == nullptr) return false;
  const UniqueFile target = entry.OpenTarget(*folder);
  return target && DeleteByHandle(target.get());
}

bool CopyAttempt(EntryFolder& entry, UniqueFile& source, const std::wstring& sourcePath,
                 const InstallationBounds& bounds) {
  const FolderHandle* folder = entry.Checked();
  if (folder == nullptr) return false;
  if (!source) source = OpenSource(sourcePath, bounds);
  if (!source) return false;
  // Checked, and closed again: a file that is open cannot be replaced.
  if (!entry.OpenTarget(*folder) && ::GetLastError() != ERROR_FILE_NOT_FOUND) return false;

  std::wstring temporaryName;
  const UniqueFile temporary = folder->CreateTemporaryFile(temporaryName);
  if (!temporary) return false;
  if (CopyBytes(source.get(), temporary.get()) && ::FlushFileBuffers(temporary.get()) &&
      folder->RenameInto(temporary.get(), entry.Name(), true)) {
    return true;
  }
  DeleteByHandle(temporary.get());
  return false;
}

}  // namespace

bool CarryOutInside(const PendingRename& entry, const InstallationBounds& bounds,
                    const std::function<void(DWORD)>& pause) {
  EntryFolder folder(entry.destination, bounds);
  if (entry.kind == PendingRename::Kind::Delete) {
    return AttemptWithRetries([&] { return DeleteAttempt(folder); }, pause);
  }
  // The source stays where it is: the updater may list it more than once.
  UniqueFile source;
  return AttemptWithRetries([&] { return CopyAttempt(folder, source, entry.source, bounds); }, pause);
}
