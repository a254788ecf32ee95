#include "remedy/Quarantine.h"

#include "common/Paths.h"
#include "common/UniqueHandle.h"
#include "remedy/QuarantineFormat.h"
#include "remedy/QuarantineIndex.h"
#include "remedy/ScrambledCopy.h"

#include <windows.h>

#include <array>

namespace {

constexpr DWORD kCopyBlockBytes = 1024;
// Names "N.2.mvr" ... up to this number are tried for a file named N; a
// quarantine folder holding that many files of one name is left as it is.
constexpr std::uint32_t kMaxCopyNumber = 1000;

std::wstring_view FileNamePart(std::wstring_view path) noexcept {
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::wstring_view::npos ? path : path.substr(separator + 1);
}

// The folder is formed once per module object (the host does not move), but
// checked on disk before every copy: someone may have removed it since, and
// then every later copy would fail.
bool EnsureQuarantineFolder(ScanContext& context) {
  if (context.quarantineFolder.empty()) {
    const std::wstring exeFolder = ExeFolder();
    // Without the host's folder there is no place that restore tools look in.
    if (exeFolder.empty()) return false;
    context.quarantineFolder = exeFolder + L"virBackup\\";
  }
  const DWORD attributes = ::GetFileAttributesW(context.quarantineFolder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return ::CreateDirectoryW(context.quarantineFolder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

std::wstring* RememberedName(ScanContext& context, std::wstring_view filePath) noexcept {
  for (auto& [original, name] : context.quarantineNames) {
    if (EqualPathsAsciiNoCase(original, filePath)) return &name;
  }
  return nullptr;
}

// Copies under the remembered name, or under the first free copy number.
std::int32_t CopyUnderFreeName(ScanContext& context, const std::wstring& filePath, std::wstring_view fileName) {
  for (std::uint32_t number = 1; number <= kMaxCopyNumber; ++number) {
    std::wstring name = QuarantineCopyName(fileName, number);
    if (CopyToQuarantine(filePath, context.quarantineFolder + name, false)) {
      context.quarantineNames.emplace_back(filePath, std::move(name));
      return 1;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return 0;
  }
  return 0;
}

}  // namespace

std::int32_t CopyToQuarantine(const std::wstring& filePath, const std::wstring& quarantinePath, bool replace) noexcept {
  // Read sharing only: nobody may change or delete the file while it is copied.
  UniqueFile source(::CreateFileW(filePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!source) return 0;
  // CREATE_NEW makes "is this name free?" and taking it one step, so two
  // files never end up sharing a quarantine name.
  UniqueFile target(::CreateFileW(quarantinePath.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                  replace ? CREATE_ALWAYS : CREATE_NEW, 0, nullptr));
  if (!target) return 0;
  std::array<std::uint8_t, kCopyBlockBytes> block;
  bool complete = CopyScrambled(source.get(), target.get(), block);
  // The original is deleted right after: the copy must be on disk by then.
  // Some file systems also report a full disk only when data is flushed.
  if (complete && !::FlushFileBuffers(target.get())) complete = false;
  if (!::CloseHandle(target.release())) complete = false;
  if (complete) return 1;
  const DWORD error = ::GetLastError();
  ::DeleteFileW(quarantinePath.c_str());
  ::SetLastError(error);
  return 0;
}

std::int32_t QuarantineFile(ScanContext& context, const wchar_t* filePath, const wchar_t* virusName) noexcept {
  if (filePath == nullptr || virusName == nullptr) return 0;
  try {
    const std::wstring path(filePath);
    const std::wstring_view fileName = FileNamePart(path);
    if (fileName.empty()) return 0;
    if (!EnsureQuarantineFolder(context)) return 0;
    const std::wstring* remembered = RememberedName(context, path);
    const bool copied = remembered ? CopyToQuarantine(path, context.quarantineFolder + *remembered, true)
                                   : CopyUnderFreeName(context, path, fileName);
    if (!copied) return 0;
    const std::wstring& name = remembered ? *remembered : context.quarantineNames.back().second;
    RecordQuarantineCopy(context.quarantineFolder, name, path, virusName, context.currentProcessId);
    return 1;
  } catch (...) {
    // Out of memory for a path: no copy, so the file is kept.
    return 0;
  }
}
