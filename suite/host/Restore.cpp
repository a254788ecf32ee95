#include "Restore.h"

#include "HostPaths.h"
#include "QuarantineStore.h"

#include "win/UniqueHandle.h"
#include "QuarantineFormat.h"
#include "Sha256.h"

#include <windows.h>

#include <vector>

namespace {

bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() &&
         ::CompareStringOrdinal(text.data() + text.size() - suffix.size(), static_cast<int>(suffix.size()),
                                suffix.data(), static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
}

bool EndsWithSeparator(std::wstring_view path) {
  return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

bool HasSeparator(std::wstring_view path) { return path.find_first_of(L"\\/:") != std::wstring_view::npos; }

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return L".";
  if (separator == 0 || (separator == 2 && path[1] == L':')) return path.substr(0, separator + 1);
  return path.substr(0, separator);
}

std::wstring FullPath(const std::wstring& path) {
  const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  full.resize(length < size ? length : 0);
  return full.empty() ? path : full;
}

// A bare name that is no file in the current folder names a copy in the
// suite's quarantine folder.
std::wstring CopyPathFor(const std::wstring& argument, const std::wstring& hostFolder) {
  if (HasSeparator(argument) || FileExists(argument) || FolderExists(argument)) return argument;
  return QuarantineFolder(hostFolder) + argument;
}

// The same file, by identity when both exist, by full path otherwise.
bool SameFile(const std::wstring& a, const std::wstring& b) {
  const std::wstring fullA = FullPath(a), fullB = FullPath(b);
  if (::CompareStringOrdinal(fullA.c_str(), -1, fullB.c_str(), -1, TRUE) == CSTR_EQUAL) return true;
  auto identity = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    UniqueFile file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file && ::GetFileInformationByHandle(file.get(), &info);
  };
  BY_HANDLE_FILE_INFORMATION infoA{}, infoB{};
  return identity(a, infoA) && identity(b, infoB) && infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
         infoA.nFileIndexHigh == infoB.nFileIndexHigh && infoA.nFileIndexLow == infoB.nFileIndexLow;
}

// Where the restored file goes; empty with `error` set when it cannot be told.
std::wstring OutputPathFor(const RestoreOptions& options, const std::wstring& copyPath,
                           const QuarantineIndexEntry* entry, std::wstring& error) {
  const std::wstring copyName(FileNamePart(copyPath));
  if (!options.output.empty() && !FolderExists(options.output) && !EndsWithSeparator(options.output)) {
    return options.output;  // an explicit file name needs no name from the copy
  }
  if (options.output.empty() && entry != nullptr) return FromUtf8(entry->originalPath);
  std::wstring original =
      entry != nullptr ? std::wstring(FileNamePart(FromUtf8(entry->originalPath))) : OriginalFileName(copyName);
  if (original.empty()) {
    error = copyPath + L" is not named like a quarantine copy (NAME.mvr); give an OUTPUT file name";
    return {};
  }
  if (options.output.empty()) return original;
  return EndsWithSeparator(options.output) ? options.output + original : options.output + L"\\" + original;
}

// Deletes the temporary file unless the restore went through.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::wstring path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::wstring& Path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::wstring path_;
};

struct Unscrambled {
  std::uint64_t size = 0;
  std::string sha256;
};

// Writes the original bytes of `copy` to `temporary`, measuring them on the
// way; the error text is empty on success.
std::wstring WriteRestored(const std::wstring& copy, const std::wstring& temporary, Unscrambled& measured) {
  UniqueFile source(::CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!source) return L"cannot read " + copy + L": " + SystemErrorText(::GetLastError());
  UniqueFile target(
      ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!target) return L"cannot write " + temporary + L": " + SystemErrorText(::GetLastError());
  std::vector<std::uint8_t> block(64 * 1024);
  Sha256 hash;
  for (;;) {
    DWORD read = 0, written = 0;
    if (!::ReadFile(source.get(), block.data(), static_cast<DWORD>(block.size()), &read, nullptr)) {
      return L"cannot read " + copy + L": " + SystemErrorText(::GetLastError());
    }
    if (read == 0) break;
    ScrambleQuarantineBytes(block.data(), read);
    hash.Update(std::span(block.data(), read));
    measured.size += read;
    if (!::WriteFile(target.get(), block.data(), read, &written, nullptr) || written != read) {
      return L"cannot write " + temporary + L": " + SystemErrorText(::GetLastError());
    }
  }
  if (!::FlushFileBuffers(target.get()))
    return L"cannot write " + temporary + L": " + SystemErrorText(::GetLastError());
  measured.sha256 = Sha256::Hex(hash.Finish());
  return {};
}

std::wstring CheckAgainstIndex(const std::wstring& copy, const Unscrambled& measured,
                               const QuarantineIndexEntry& entry) {
  if (measured.size != entry.size) {
    return copy + L" is damaged: it holds " + std::to_wstring(measured.size) + L" bytes, the quarantine index says " +
           std::to_wstring(entry.size) + L"; nothing restored";
  }
  if (measured.sha256 != entry.sha256) {
    return copy + L" has been altered: its SHA-256 differs from the one in the quarantine index; nothing restored";
  }
  return {};
}

}  // namespace

std::wstring OriginalFileName(std::wstring_view quarantineName) {
  if (!EndsWithNoCase(quarantineName, quarantineFileExtension)) return {};
  std::wstring_view name = quarantineName.substr(0, quarantineName.size() - quarantineFileExtension.size());
  name = StripQuarantineCopySuffix(name);
  return std::wstring(name);
}

RestoreResult RestoreQuarantineFile(const RestoreOptions& options, const std::wstring& hostFolder) {
  RestoreResult result;
  const std::wstring copy = CopyPathFor(options.quarantineFile, hostFolder);
  result.copyPath = copy;
  if (FolderExists(copy)) {
    result.error = copy + L" is a folder, not a quarantine copy; see ZqScan quarantine list";
    return result;
  }
  if (!FileExists(copy)) {
    result.error = L"quarantine copy " + copy + L" not found; see ZqScan quarantine list";
    return result;
  }
  const std::wstring copyName(FileNamePart(copy));
  const QuarantineIndex index = ReadQuarantineIndex(FolderOf(copy) + L"\\");
  const QuarantineIndexEntry* entry = FindIndexEntry(index, copyName);
  const std::wstring output = OutputPathFor(options, copy, entry, result.error);
  if (output.empty()) return result;
  if (FolderExists(output)) {
    result.error = output + L" is a folder; give a file name, or a folder to restore into";
    return result;
  }
  if (SameFile(output, copy)) {
    result.error = L"refusing to restore " + copy + L" onto itself; give another OUTPUT";
    return result;
  }
  if (FileExists(output) && !options.force) {
    result.error = output + L" already exists; use --force to replace it, or give another OUTPUT";
    return result;
  }
  wchar_t temporaryPath[MAX_PATH] = {};
  if (::GetTempFileNameW(FolderOf(output).c_str(), L"zqr", 0, temporaryPath) == 0) {
    result.error = L"cannot write into the folder of " + output + L": " + SystemErrorText(::GetLastError());
    return result;
  }
  TemporaryFile temporary(temporaryPath);
  Unscrambled measured;
  result.error = WriteRestored(copy, temporary.Path(), measured);
  if (result.error.empty() && entry != nullptr) result.error = CheckAgainstIndex(copy, measured, *entry);
  if (!result.error.empty()) return result;
  // Without --force the move itself refuses an existing file, so a file that
  // appeared meanwhile is not overwritten either.
  if (!::MoveFileExW(temporary.Path().c_str(), output.c_str(), options.force ? MOVEFILE_REPLACE_EXISTING : 0)) {
    const DWORD error = ::GetLastError();
    result.error = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
                       ? output + L" already exists; use --force to replace it, or give another OUTPUT"
                       : L"cannot create " + output + L": " + SystemErrorText(error);
    return result;
  }
  temporary.Keep();
  result.outputPath = output;
  result.checked = entry != nullptr;
  return result;
}
