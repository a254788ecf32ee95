#include "remedy/Quarantine.h"

#include "common/Paths.h"
#include "win/FolderAccess.h"
#include "win/SafeFile.h"
#include "win/UniqueHandle.h"
#include "QuarantineFormat.h"
#include "record/ScrambledCopy.h"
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

bool IsPlainFolder(const std::wstring& folder) {
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The folder is formed once per module object (the host does not move), and
// given the suite's access list then; it is checked on disk before every
// copy, since someone may have removed it since, and then every later copy
// would fail.
bool EnsureQuarantineFolder(QuarantineStore& store) {
  if (store.folder.empty()) {
    const std::wstring exeFolder = ExeFolder();
    // Without the host's folder there is no place that restore tools look in.
    if (exeFolder.empty()) return false;
    std::wstring folder = exeFolder + L"virBackup\\";
    if (!EnsureSuiteFolder(folder)) return false;
    store.folder = std::move(folder);
    return true;
  }
  return IsPlainFolder(store.folder) || EnsureSuiteFolder(store.folder);
}

// Gives the finished temporary file the first copy name nobody holds. The
// rename never replaces, so "is this name free?" and taking it are one step,
// also against a second host writing into the same folder.
bool CommitUnderFreeName(AtomicFile& copy, const std::wstring& folder, std::wstring_view fileName, std::wstring& name) {
  for (std::uint32_t number = 1; number <= kMaxCopyNumber; ++number) {
    std::wstring candidate = QuarantineCopyName(fileName, number);
    if (copy.Commit(folder + candidate, Replace::Never)) {
      name = std::move(candidate);
      return true;
    }
    if (!IsNameTaken(::GetLastError())) return false;
  }
  return false;
}

}  // namespace

bool CopyToQuarantine(const std::wstring& filePath, const std::wstring& folder, QuarantineCopy& copy) noexcept {
  try {
    const std::wstring fileName = SafeFileName(FileNamePart(filePath));
    // Read sharing only: nobody may change or delete the file while it is
    // copied.
    UniqueFile source(::CreateFileW(LongPathForm(filePath).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source) return false;
    AtomicFile target = AtomicFile::CreateIn(folder);
    if (!target) return false;
    std::array<std::uint8_t, kCopyBlockBytes> block;
    OriginalBytes original;
    if (!CopyScrambled(source.get(), target.Handle(), block, ScrambleDirection::Quarantine, original)) return false;
    if (!CommitUnderFreeName(target, folder, fileName, copy.name)) return false;
    copy.size = original.size;
    copy.sha256 = Sha256::Hex(original.hash.Finish());
    return true;
  } catch (...) {
    return false;  // out of memory for a path: no copy
  }
}

bool QuarantineFile(QuarantineStore& store, const wchar_t* filePath, const wchar_t* virusName, std::uint32_t processId,
                    QuarantineCopy* made) noexcept {
  if (filePath == nullptr || virusName == nullptr) return false;
  try {
    const std::wstring path(filePath);
    if (FileNamePart(path).empty()) return false;
    if (!EnsureQuarantineFolder(store)) return false;
    QuarantineCopy copy;
    if (!CopyToQuarantine(path, store.folder, copy)) return false;
    store.names.push_back(copy.name);
    // Only now that the copy is in place under its name: an index line never
    // describes a copy that a crash could have left torn.
    RecordQuarantineCopy(store.folder, copy, path, virusName, processId);
    if (made != nullptr) *made = std::move(copy);
    return true;
  } catch (...) {
    // Out of memory for a path: no copy, so the file is kept. A copy already
    // in place stays, without its line.
    return false;
  }
}
