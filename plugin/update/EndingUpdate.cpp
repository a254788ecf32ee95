#include "update/EndingUpdate.h"

#include "common/Paths.h"
#include "update/InstallStep.h"
#include "update/InstallationBounds.h"
#include "update/UpdateTiming.h"
#include "win/FolderHandle.h"
#include "win/TreeWalk.h"

#include <windows.h>
#include <shlwapi.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The reader is first given the buffer the updater's lists have always fit;
// a longer section is read again with a larger buffer, up to this many
// characters (far beyond any list an update writes).
constexpr DWORD kSectionBufferChars = 1500;
constexpr DWORD kLargestSectionChars = 1u << 22;

// The list with `entries` only, written beside it under a temporary name
// and renamed over it, so that a failure at any point leaves the old list
// whole. Written as UTF-16 with a byte-order mark, as the updater writes it.
bool RewriteList(const std::wstring& listPath, const std::vector<PendingRename>& entries) {
  const size_t slash = listPath.rfind(L'\\');
  const std::optional<FolderHandle> folder = FolderHandle::Open(listPath.substr(0, slash));
  if (!folder) return false;
  std::wstring text = L"\xFEFF[rename]\r\n";
  for (const PendingRename& entry : entries) text += entry.text + L"\r\n";
  std::wstring temporaryName;
  const UniqueFile temporary = folder->CreateTemporaryFile(temporaryName);
  if (!temporary) return false;
  const DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  DWORD written = 0;
  if (::WriteFile(temporary.get(), text.data(), bytes, &written, nullptr) && written == bytes &&
      ::FlushFileBuffers(temporary.get()) && folder->RenameInto(temporary.get(), listPath.substr(slash + 1), true)) {
    return true;
  }
  DeleteByHandle(temporary.get());
  return false;
}

}  // namespace

std::wstring InstallationRootOf(std::wstring_view modulePath) {
  if (std::count(modulePath.begin(), modulePath.end(), L'\\') < 2) return {};
  return CutAtLastBackslash(CutAtLastBackslash(modulePath));
}

std::wstring PendingUpdateRoot() {
  // Without this module's own path, GetModuleFileNameW(null) would give the
  // host's, and an installation that is not ours would be emptied.
  const HMODULE module = ::GetModuleHandleW(L"WyMemScan.dll");
  if (module == nullptr) return {};
  return InstallationRootOf(ModuleFileName(module));
}

std::wstring ReadRenameSection(const std::wstring& listPath) {
  std::vector<wchar_t> buffer(kSectionBufferChars);
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = ::GetPrivateProfileSectionW(L"rename", buffer.data(), size, listPath.c_str());
    // A section that did not fit comes back as size - 2 characters with its
    // last entry possibly cut; a shorter result is the whole section.
    if (length + 2 < size) return std::wstring(buffer.data(), length);
    if (size >= kLargestSectionChars) {
      // Still cut: everything but the last entry is whole.
      std::wstring section(buffer.data(), length);
      while (!section.empty() && section.back() == L'\0') section.pop_back();
      const size_t lastEntryEnd = section.rfind(L'\0');
      section.erase(lastEntryEnd == std::wstring::npos ? 0 : lastEntryEnd + 1);
      return section;
    }
    buffer.assign(static_cast<size_t>(size) * 2, L'\0');
  }
}

std::vector<PendingRename> CarryOutSection(const std::wstring& root, std::wstring_view section,
                                           const std::function<void(DWORD)>& pause) {
  const InstallationBounds bounds(root);
  std::vector<PendingRename> failed;
  for (PendingRename entry : ParsePendingRenames(section)) {
    // Entries naming a file outside the installation, as source or
    // destination, get no try: they are kept as they stand.
    PendingRename resolved = entry;
    std::optional<std::wstring> destination = bounds.Resolve(entry.destination);
    std::optional<std::wstring> source;
    if (entry.kind == PendingRename::Kind::Copy) source = bounds.Resolve(entry.source);
    const bool inside = destination && (entry.kind == PendingRename::Kind::Delete || source);
    if (inside) {
      resolved.destination = *std::move(destination);
      if (source) resolved.source = *std::move(source);
    }
    if (!inside || !CarryOutInside(resolved, bounds, pause)) failed.push_back(std::move(entry));
  }
  return failed;
}

bool KeepOnlyFailed(const std::wstring& listPath, const std::vector<PendingRename>& failed) {
  if (failed.empty()) return ::DeleteFileW(listPath.c_str()) != FALSE;
  return RewriteList(listPath, failed);
}

void CompletePendingUpdate() noexcept {
  try {
    const std::wstring root = PendingUpdateRoot();
    if (root.empty()) return;

    const std::wstring dataFolder = root + L"\\Data";
    if (!::PathFileExistsW(dataFolder.c_str())) return;
    // A failed deletion must not keep the new files from being put in place.
    // A link inside the folder is removed itself: what it leads to is not
    // the installation's data.
    DeleteTree(dataFolder);

    const std::wstring listPath = root + L"\\install\\WinInit.ini";
    if (!::PathFileExistsW(listPath.c_str())) return;
    ::Sleep(updatetiming::kPauseBeforeListMs);
    const std::wstring section = ReadRenameSection(listPath);
    const auto pause = [](DWORD ms) { ::Sleep(ms); };
    // What was carried out leaves the list, so that no entry is carried out
    // twice; what failed stays for the next call, so that a half-done update
    // is not mistaken for a done one.
    KeepOnlyFailed(listPath, CarryOutSection(root, section, pause));
  } catch (...) {
    // Out of memory: what was done stays done; the list is left for a later
    // call rather than lost.
  }
}
