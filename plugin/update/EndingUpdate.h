// Completing an update of the installation (the export EndingUpdate): the
// installation's "Data" folder is removed and the pending copies and
// deletions of "install\WinInit.ini" are carried out.
//
// The installation is found from the module loaded under the name
// "WyMemScan.dll": in folder F of folder R it is R. Nothing happens when no
// such module is loaded or its path gives no R, so that a wrongly named copy
// can never delete "\Data" at the root of the current drive.
#pragma once

#include <string>
#include <string_view>

// The folder that holds the folder of `modulePath`, without a trailing
// backslash; empty when the path has fewer than two backslashes (a module at
// the root of a drive, or no path at all).
std::wstring InstallationRootOf(std::wstring_view modulePath);

// InstallationRootOf the loaded "WyMemScan.dll"; empty when none is loaded.
std::wstring PendingUpdateRoot();

// Reads section "rename" of `listPath` whole, however long; empty when the
// section is missing or empty.
std::wstring ReadRenameSection(const std::wstring& listPath);

void CompletePendingUpdate() noexcept;
