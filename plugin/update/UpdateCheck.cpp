#include "update/UpdateCheck.h"

#include "common/Paths.h"
#include "record/TextConversion.h"
#include "UpdateChecker.h"

#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <optional>
#include <string>

namespace {

// ExeFolder + "zq\", formed anew from the host's path on every use. Empty
// when the host's path has no folder: then no suite file can be named, and
// a bare relative "zq\..." would be looked up in whatever the current folder
// happens to be.
std::wstring SuiteFolder() {
  std::wstring folder = ExeFolder();
  if (folder.empty()) return {};
  if (folder.back() != L'\\') folder += L'\\';
  return folder + L"zq\\";
}

// The component takes the folder as narrow text in the thread's ANSI code
// page. A folder with characters that code page lacks would reach it as
// another folder ('?' in their place), so it is given the folder's short
// (8.3) name, which names the same folder in characters every code page has;
// where there is none (short names switched off) it is given null, the
// component's "no folder", rather than a wrong one.
std::optional<std::string> SuiteFolderForComponent(const std::wstring& suiteFolder) {
  std::optional<NarrowText> narrow = NarrowFromWide(suiteFolder, CP_THREAD_ACP);
  if (narrow && narrow->exact) return std::move(narrow->text);
  const DWORD needed = ::GetShortPathNameW(suiteFolder.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring shortFolder(needed, L'\0');
  const DWORD length = ::GetShortPathNameW(suiteFolder.c_str(), shortFolder.data(), needed);
  if (length == 0 || length >= needed) return std::nullopt;
  shortFolder.resize(length);
  narrow = NarrowFromWide(shortFolder, CP_THREAD_ACP);
  if (narrow && narrow->exact) return std::move(narrow->text);
  return std::nullopt;
}

bool AskUpdateComponent(ZqExpert::CUpdateModule& component, const std::wstring& suiteFolder) {
  component.Load((suiteFolder + L"Install\\ZQolX.dll").c_str());
  if (component.updateCheckerFactory == nullptr) return false;
  IUpdateChecker* checker = component.updateCheckerFactory();
  if (checker == nullptr) return false;
  // The text must outlive the calls below.
  const std::optional<std::string> narrowFolder = SuiteFolderForComponent(suiteFolder);
  checker->SetSuiteFolder(narrowFolder ? narrowFolder->c_str() : nullptr);
  checker->SetCheckFlag(1);
  // The object is abandoned here: it belongs to the component, which offers
  // no way to release it, and the next check reloads the library anyway.
  return checker->QueryUpdateState() == UpdateDue;
}

}  // namespace

bool CheckForUpdate(ZqExpert::CUpdateModule& component) noexcept {
  try {
    const std::wstring suiteFolder = SuiteFolder();
    if (suiteFolder.empty()) return false;
    return AskUpdateComponent(component, suiteFolder);
  } catch (...) {
    return false;
  }
}

void LaunchUpdater() noexcept {
  try {
    const std::wstring suiteFolder = SuiteFolder();
    if (suiteFolder.empty()) return;
    const std::wstring updater = suiteFolder + L"kernel\\ZqUpdate.exe";
    if (!::PathFileExistsW(updater.c_str())) return;
    // Fire and forget: the updater outlives the run and may replace this
    // module, so no handle to it is kept.
    ::ShellExecuteW(nullptr, L"open", updater.c_str(), nullptr, nullptr, SW_MINIMIZE);
  } catch (...) {
  }
}
