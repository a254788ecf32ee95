#include "update/EndingUpdate.h"

#include "common/Paths.h"
#include "update/InstallationBounds.h"
#include "update/RenameList.h"
#include "update/UpdateTiming.h"

#include <windows.h>
#include <shellapi.h>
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

void DeleteFolderTree(const std::wstring& folder) {
  // SHFileOperationW takes a list of names ended by an empty one.
  std::wstring from = folder;
  from.push_back(L'\0');
  SHFILEOPSTRUCTW operation{};
  operation.wFunc = FO_DELETE;
  operation.pFrom = from.c_str();
  // No FOF_ALLOWUNDO: the old data is gone for good, not in the recycle bin.
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  ::SHFileOperationW(&operation);
}

// Entries naming a file outside the installation, as source or destination,
// are passed over without a try; the rest are carried out in order.
void CarryOutSection(const std::wstring& root, const std::wstring& section) {
  const auto pause = [](DWORD ms) { ::Sleep(ms); };
  const InstallationBounds bounds(root);
  for (PendingRename entry : ParsePendingRenames(section)) {
    std::optional<std::wstring> destination = bounds.Resolve(entry.destination);
    if (!destination) continue;
    entry.destination = *std::move(destination);
    if (entry.kind == PendingRename::Kind::Copy) {
      std::optional<std::wstring> source = bounds.Resolve(entry.source);
      if (!source) continue;
      entry.source = *std::move(source);
    }
    CarryOut(entry, pause);
  }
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

void CompletePendingUpdate() noexcept {
  try {
    const std::wstring root = PendingUpdateRoot();
    if (root.empty()) return;

    const std::wstring dataFolder = root + L"\\Data";
    if (!::PathFileExistsW(dataFolder.c_str())) return;
    // A failed deletion must not keep the new files from being put in place.
    DeleteFolderTree(dataFolder);

    const std::wstring listPath = root + L"\\install\\WinInit.ini";
    if (!::PathFileExistsW(listPath.c_str())) return;
    ::Sleep(UpdateTiming::kPauseBeforeListMs);
    const std::wstring section = ReadRenameSection(listPath);
    if (!section.empty()) CarryOutSection(root, section);
    // Deleted whatever happened above, so that no entry is ever carried out
    // twice.
    ::DeleteFileW(listPath.c_str());
  } catch (...) {
    // Out of memory: what was done stays done; the list is left for a later
    // call rather than lost.
  }
}
