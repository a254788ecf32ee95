// Walking and removing folder trees without ever following a link.
//
// A junction or symbolic link inside a tree leads out of it: a walk that
// descends into one lists, or a removal that descends into one deletes,
// files that belong elsewhere. These walks take what the listing says is a
// link as the link itself, and check every entry they open by handle before
// acting on it (Wine shows Unix links as reparse points in listings but
// follows them when they are opened).
#pragma once

#include <string>
#include <vector>

// Relative paths ("sub\name") of every file below `folder`, and apart from
// them every link met (not followed). False when `folder` or a folder below
// it cannot be listed.
bool ListFilesBelow(const std::wstring& folder, std::vector<std::wstring>& files, std::vector<std::wstring>& links);

// Removes `folder` with everything below it. A link met on the way, or
// `folder` itself when it is one, is removed itself and never what it leads
// to; an entry that does not open as what the listing showed is left alone.
// Read-only files are removed too. True when nothing is left (also when there
// was nothing).
bool DeleteTree(const std::wstring& folder);
