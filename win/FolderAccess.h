// The access list of the folders the suite writes into ("virBackup", "log",
// "install"). Inherited from the suite's folder, such a folder would let
// any signed-in user of a machine-wide installation plant a quarantine index
// line, a log or an update list that an administrator's run then acts on.
//
// The list: full control for Administrators and SYSTEM, inherited by every
// file and folder created inside, and nothing inherited from the parent.
// Where the suite lies inside the running user's own profile (unpacked by
// and for one user, who may run it without elevation) that user gets full
// control as well; nobody else can write there anyway.
#pragma once

#include <string>

// The list for `folder`, in security descriptor string form.
std::wstring SuiteFolderAccessList(const std::wstring& folder);

// Creates `folder` (its last level only) with the suite's access list when
// it is missing, and sets the list on it when it exists. True when the
// folder exists at the end; a list that cannot be set (no right to change
// it) does not keep the folder from being used, and `listSet` says so.
bool EnsureSuiteFolder(const std::wstring& folder, bool* listSet = nullptr) noexcept;
