#include "remedy/Quarantine.h"

#include "common/Paths.h"
#include "win/UniqueHandle.h"
#include "QuarantineFormat.h"
#include "ScrambledCopy.h"
#include "remedy/QuarantineIndex.h"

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
bool EnsureQuarantineFolder(QuarantineStore& store) {
  if (store.folder.empty()) {
    const std::wstring exeFolder = ExeFolder();
    // Without the host's folder there is no place that restore tools look in.
    if (exeFolder.empty()) return false;
    store.folder = exeFolder + L"virBackup\\";
  }
  const DWORD attributes = ::GetFileAttributesW(store.folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return ::CreateDirectoryW(store.folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

std::wstring* RememberedName(QuarantineStore& store, std::wstring_view filePath) noexcept {
  for (auto& [original, name] : store.names) {
    if (EqualPathsAsciiNoCase(original, filePath)) return &name;
  }
  return nullptr;
}

// Copies under the remembered name, or under the first free copy number.
bool CopyUnderFreeName(QuarantineStore& store, const std::wstring& filePath, std::wstring_view fileName) {
  for (std::uint32_t number = 1; number <= kMaxCopyNumber; ++number) {
    std::wstring name = QuarantineCopyName(fileName, number);
    if (CopyToQuarantine(filePath, store.folder + name, false)) {
      store.names.emplace_back(filePath, std::move(name));
      return true;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

}  // namespace

bool CopyToQuarantine(const std::wstring& filePath, const std::wstring& quarantinePath, bool replace) noexcept {
  std::wstring sourcePath;
  try {
    sourcePath = LongPathForm(filePath);
  } catch (...) {
    return false;
  }
  // Read sharing only: nobody may change or delete the file while it is copied.
  UniqueFile source(
      ::CreateFileW(sourcePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!source) return false;
  // CREATE_NEW makes "is this name free?" and taking it one step, so two
  // files never end up sharing a quarantine name.
  UniqueFile target(::CreateFileW(quarantinePath.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                  replace ? CREATE_ALWAYS : CREATE_NEW, 0, nullptr));
  if (!target) return false;
  std::array<std::uint8_t, kCopyBlockBytes> block;
  bool complete = CopyScrambled(source.get(), target.get(), block);
  // The original is deleted right after: the copy must be on disk by then.
  // Some file systems also report a full disk only when data is flushed.
  if (complete && !::FlushFileBuffers(target.get())) complete = false;
  if (!target.close()) complete = false;
  if (complete) return true;
  const DWORD error = ::GetLastError();
  ::DeleteFileW(quarantinePath.c_str());
  ::SetLastError(error);
  return false;
}

bool QuarantineFile(QuarantineStore& store, const wchar_t* filePath, const wchar_t* virusName, std::uint32_t processId,
                    QuarantinedCopy* made) noexcept {
  if (filePath == nullptr || virusName == nullptr) return false;
  try {
    const std::wstring path(filePath);
    const std::wstring_view fileName = FileNamePart(path);
    if (fileName.empty()) return false;
    if (!EnsureQuarantineFolder(store)) return false;
    const std::wstring* remembered = RememberedName(store, path);
    const bool copied = remembered ? CopyToQuarantine(path, store.folder + *remembered, true)
                                   : CopyUnderFreeName(store, path, fileName);
    if (!copied) return false;
    const std::wstring& name = remembered ? *remembered : store.names.back().second;
    std::string sha256;
    RecordQuarantineCopy(store.folder, name, path, virusName, processId, &sha256);
    if (made != nullptr) *made = {name, std::move(sha256)};
    return true;
  } catch (...) {
    // Out of memory for a path: no copy, so the file is kept.
    return false;
  }
}
