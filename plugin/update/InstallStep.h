// Carrying out one entry of the replacement list on the file system, acting
// on what was checked.
//
// The folder an entry names is opened once, without following a link at its
// own name, and its place is checked by handle; every attempt then acts
// inside that folder by handle: a junction swapped in for the folder's name
// after the check leads the attempts nowhere else. A copy writes a temporary
// file in the folder and renames it over the destination, so a destination
// that is a hard link has only its name replaced; a destination or a file
// to delete that has more than one name is refused all the same, since the
// list has no business with files shared with other places. Each attempt
// checks again that the folder and the file it touches are still inside the
// installation.
#pragma once

#include "update/InstallationBounds.h"
#include "update/RenameList.h"

#include <windows.h>

#include <functional>

// Carries out `entry`, whose paths are full paths that `bounds` resolved,
// with the retries of AttemptWithRetries. True when it was done.
bool CarryOutInside(const PendingRename& entry, const InstallationBounds& bounds,
                    const std::function<void(DWORD)>& pause);
