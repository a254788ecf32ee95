#include "Restore.h"

#include "HostPaths.h"
#include "QuarantineStore.h"

#include "win/PathRules.h"
#include "win/SafeFile.h"
#include "win/UniqueHandle.h"
#include "QuarantineFormat.h"
#include "record/ScrambledCopy.h"
#include "record/Sha256.h"

#include <windows.h>

#include <vector>

namespace {

bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() && SameName(text.substr(text.size() - suffix.size()), suffix);
}

bool EndsWithSeparator(std::wstring_view path) {
  return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

bool HasSeparator(std::wstring_view path) { return path.find_first_of(L"\\/:") != std::wstring_view::npos; }

// A bare name that is no file in the current folder names a copy in the
// suite's quarantine folder.
std::wstring CopyPathFor(const std::wstring& argument, const std::wstring& hostFolder) {
  if (HasSeparator(argument) || FileExists(argument) || FolderExists(argument)) return argument;
  return QuarantineFolder(hostFolder) + argument;
}

// The same file, by identity when both exist, by path otherwise.
bool SameFile(const std::wstring& a, const std::wstring& b) {
  if (SamePath(a, b)) return true;
  auto identity = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    UniqueFile file(::CreateFileW(LongPathForm(NormalizedPath(path)).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file && ::GetFileInformationByHandle(file.get(), &info);
  };
  BY_HANDLE_FILE_INFORMATION infoA{}, infoB{};
  return identity(a, infoA) && identity(b, infoB) && infoA.dwVolumeSerialNumber == infoB.dwVolumeSerialNumber &&
         infoA.nFileIndexHigh == infoB.nFileIndexHigh && infoA.nFileIndexLow == infoB.nFileIndexLow;
}

// A drive's root (C:) or a share's (\\server\share): where a path starts,
// not a folder on the way. Under Wine a drive is itself a link to a Unix
// folder (Z: to "/"), which would otherwise refuse every path on it.
bool IsVolumeRoot(std::wstring_view path) noexcept {
  while (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
  if (path.size() == 2 && path[1] == L':') return true;
  if (!path.starts_with(L"\\\\")) return false;
  const std::size_t server = path.find(L'\\', 2);
  return server != std::wstring_view::npos && path.find(L'\\', server + 1) == std::wstring_view::npos;
}

// The first part of `path` (the path itself, then each folder above it) that
// exists and is a link; empty when there is none. A write below a link lands
// wherever the link points, not where the path says.
std::wstring FirstLinkOn(const std::wstring& path) {
  for (std::wstring part = path; !part.empty() && !IsVolumeRoot(part);) {
    const DWORD attributes = ::GetFileAttributesW(LongPathForm(part).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return part;
    const std::wstring parent = FolderOfPath(part);
    if (parent == part || parent == L".") break;
    part = parent;
  }
  return {};
}

// Where the restored file goes, as given or named by the copy; empty with
// `error` set when it cannot be told or needs consent.
std::wstring ChooseOutput(const RestoreOptions& options, const RestorePlan& plan, std::wstring& error) {
  const std::wstring copyName(FileNamePart(plan.copyPath));
  const QuarantineIndexEntry* entry = plan.entry ? &*plan.entry : nullptr;
  if (!options.output.empty() && !FolderExists(options.output) && !EndsWithSeparator(options.output)) {
    return options.output;  // an explicit file name needs no name from the copy
  }
  if (options.output.empty() && entry != nullptr) {
    const std::wstring original = FromUtf8(entry->originalPath);
    if (!options.toOriginal) {
      error = plan.copyPath + L" would go back to its original path " + original +
              L"; add --to-original to write there, or give an OUTPUT";
      return {};
    }
    return original;
  }
  if (options.toOriginal) {
    error = plan.copyPath + L" is not in the quarantine index, so its original path is unknown; give an OUTPUT";
    return {};
  }
  std::wstring original =
      entry != nullptr ? std::wstring(FileNamePart(FromUtf8(entry->originalPath))) : OriginalFileName(copyName);
  if (original.empty()) {
    error = plan.copyPath + L" is not named like a quarantine copy (NAME.mvr); give an OUTPUT file name";
    return {};
  }
  if (options.output.empty()) return original;
  return EndsWithSeparator(options.output) ? options.output + original : options.output + L"\\" + original;
}

// Why the file may not be written at `output`; empty when it may.
std::wstring DestinationProblem(const std::wstring& output, const std::wstring& copy, bool force) {
  if (const std::wstring problem = PathNameProblem(output); !problem.empty()) {
    return L"refusing to write " + output + L": " + problem;
  }
  if (const std::wstring link = FirstLinkOn(output); !link.empty()) {
    return L"refusing to write " + output + L": " + link + L" is a link (reparse point)";
  }
  if (FolderExists(output)) return output + L" is a folder; give a file name, or a folder to restore into";
  if (SameFile(output, copy)) return L"refusing to restore " + copy + L" onto itself; give another OUTPUT";
  if (FileExists(output) && !force) {
    return output + L" already exists; use --force to replace it, or give another OUTPUT";
  }
  return {};
}

std::wstring CheckAgainstIndex(const std::wstring& copy, std::uint64_t size, const std::string& sha256,
                               const QuarantineIndexEntry& entry) {
  if (size != entry.size) {
    return copy + L" is damaged: it holds " + std::to_wstring(size) + L" bytes, the quarantine index says " +
           std::to_wstring(entry.size) + L"; nothing restored";
  }
  if (sha256 != entry.sha256) {
    return copy + L" has been altered: its SHA-256 differs from the one in the quarantine index; nothing restored";
  }
  return {};
}

}  // namespace

std::wstring OriginalFileName(std::wstring_view quarantineName) {
  if (!EndsWithNoCase(quarantineName, kQuarantineFileExtension)) return {};
  std::wstring_view name = quarantineName.substr(0, quarantineName.size() - kQuarantineFileExtension.size());
  name = StripQuarantineCopySuffix(name);
  return std::wstring(name);
}

RestorePlan PlanRestore(const RestoreOptions& options, const std::wstring& hostFolder) {
  RestorePlan plan;
  plan.copyPath = CopyPathFor(options.quarantineFile, hostFolder);
  if (FolderExists(plan.copyPath)) {
    plan.error = plan.copyPath + L" is a folder, not a quarantine copy; see ZqScan quarantine list";
    return plan;
  }
  if (!FileExists(plan.copyPath)) {
    plan.error = L"quarantine copy " + plan.copyPath + L" not found; see ZqScan quarantine list";
    return plan;
  }
  const QuarantineIndex index = ReadQuarantineIndex(FolderOfPath(plan.copyPath) + L"\\");
  if (const QuarantineIndexEntry* entry = FindIndexEntry(index, FileNamePart(plan.copyPath))) plan.entry = *entry;
  const std::wstring output = ChooseOutput(options, plan, plan.error);
  if (output.empty()) return plan;
  if (const std::wstring problem = PathNameProblem(output); !problem.empty()) {
    plan.error = L"refusing to write " + output + L": " + problem;
    return plan;
  }
  plan.outputPath = NormalizedPath(output);
  if (plan.outputPath.empty()) {
    plan.error = L"cannot tell the full path of " + output;
    return plan;
  }
  if (!plan.entry && !options.unchecked) {
    plan.error = plan.copyPath + L" is not in the quarantine index, so its size and SHA-256 cannot be checked; add " +
                 L"--unchecked to restore it to " + plan.outputPath + L" anyway";
    return plan;
  }
  plan.error = DestinationProblem(plan.outputPath, plan.copyPath, options.force);
  return plan;
}

RestoreResult CarryOutRestore(const RestorePlan& plan, bool force) {
  RestoreResult result;
  const std::wstring& output = plan.outputPath;
  UniqueFile source(::CreateFileW(LongPathForm(NormalizedPath(plan.copyPath)).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!source) {
    result.error = L"cannot read " + plan.copyPath + L": " + SystemErrorText(::GetLastError());
    return result;
  }
  AtomicFile target = AtomicFile::CreateIn(FolderOfPath(output));
  if (!target) {
    result.error = L"cannot write into the folder of " + output + L": " + SystemErrorText(::GetLastError());
    return result;
  }
  std::vector<std::uint8_t> block(64 * 1024);
  OriginalBytes original;
  if (!CopyScrambled(source.get(), target.Handle(), block, ScrambleDirection::Restore, original)) {
    result.error = L"cannot copy " + plan.copyPath + L" to " + output + L": " + SystemErrorText(::GetLastError());
    return result;
  }
  if (plan.entry) {
    result.error = CheckAgainstIndex(plan.copyPath, original.size, Sha256::Hex(original.hash.Finish()), *plan.entry);
    if (!result.error.empty()) return result;
  }
  // Without --force the rename itself refuses an existing file, so a file
  // that appeared meanwhile is not overwritten either.
  if (!target.Commit(output, force ? Replace::Existing : Replace::Never)) {
    const DWORD error = ::GetLastError();
    result.error = IsNameTaken(error) ? output + L" already exists; use --force to replace it, or give another OUTPUT"
                                      : L"cannot create " + output + L": " + SystemErrorText(error);
    return result;
  }
  result.outputPath = output;
  result.checked = plan.entry.has_value();
  return result;
}
