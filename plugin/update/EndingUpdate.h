// Completing an update of the installation (the export EndingUpdate): the
// installation's "Data" folder is removed and the pending copies and
// deletions of "install\WinInit.ini" are carried out. The entries that could
// not be carried out stay in the list; the list goes only when none is left.
//
// The installation is found from the module loaded under the name
// "WyMemScan.dll": in folder F of folder R it is R. Nothing happens when no
// such module is loaded or its path gives no R, so that a wrongly named copy
// can never delete "\Data" at the root of the current drive.
#pragma once

#include "update/RenameList.h"

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The folder that holds the folder of `modulePath`, without a trailing
// backslash; empty when the path has fewer than two backslashes (a module at
// the root of a drive, or no path at all).
std::wstring InstallationRootOf(std::wstring_view modulePath);

// InstallationRootOf the loaded "WyMemScan.dll"; empty when none is loaded.
std::wstring PendingUpdateRoot();

// Reads section "rename" of `listPath` whole, however long; empty when the
// section is missing or empty.
std::wstring ReadRenameSection(const std::wstring& listPath);

// Carries out the entries of `section` (as ReadRenameSection gives it) in
// the installation at `root`, in order, calling `pause` before every retry.
// Gives back the entries that were not carried out, in order: those that
// failed and those naming a file outside the installation.
std::vector<PendingRename> CarryOutSection(const std::wstring& root, std::wstring_view section,
                                           const std::function<void(DWORD)>& pause);

// Deletes the list at `listPath` when `failed` is empty; otherwise replaces
// it, atomically, by a list of `failed` alone. False when that did not
// happen (the list is then as it was).
bool KeepOnlyFailed(const std::wstring& listPath, const std::vector<PendingRename>& failed);

void CompletePendingUpdate() noexcept;
