#include "Restore.h"

#include "HostPaths.h"

#include "win/UniqueHandle.h"
#include "QuarantineFormat.h"
#include "ScrambledCopy.h"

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

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return L".";
  if (separator == 0 || (separator == 2 && path[1] == L':')) return path.substr(0, separator + 1);
  return path.substr(0, separator);
}

// Where the restored file goes; empty with `error` set when it cannot be told.
std::wstring OutputPathFor(const RestoreOptions& options, std::wstring& error) {
  const std::wstring original = OriginalFileName(FileNamePart(options.quarantineFile));
  if (!options.output.empty() && !FolderExists(options.output) && !EndsWithSeparator(options.output)) {
    return options.output;  // an explicit file name needs no name from the quarantine file
  }
  if (original.empty()) {
    error = options.quarantineFile + L" is not named like a quarantine file (NAME.mvr); give an OUTPUT file name";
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

std::wstring WriteRestored(const std::wstring& quarantine, TemporaryFile& temporary) {
  UniqueFile source(::CreateFileW(quarantine.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!source) return L"cannot read " + quarantine + L": " + SystemErrorText(::GetLastError());
  UniqueFile target(::CreateFileW(temporary.Path().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!target) return L"cannot write " + temporary.Path() + L": " + SystemErrorText(::GetLastError());
  std::vector<std::uint8_t> block(64 * 1024);
  if (!CopyScrambled(source.get(), target.get(), block)) {
    return L"restoring " + quarantine + L" failed: " + SystemErrorText(::GetLastError());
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

RestoreResult RestoreQuarantineFile(const RestoreOptions& options) {
  RestoreResult result;
  if (!FileExists(options.quarantineFile)) {
    result.error = L"quarantine file " + options.quarantineFile + L" not found; check the name in virBackup\\";
    return result;
  }
  const std::wstring output = OutputPathFor(options, result.error);
  if (output.empty()) return result;
  if (FolderExists(output)) {
    result.error = output + L" is a folder; give a file name or a folder to restore into";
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
  result.error = WriteRestored(options.quarantineFile, temporary);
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
  return result;
}
