// Acting on a folder by handle once its place has been checked.
//
// A path is only a name: between checking where it leads and using it, a
// junction or symbolic link can be swapped in for any of its folders and the
// same name then leads elsewhere. A FolderHandle is a folder opened without
// following a link at its own name; its final path is asked of the handle,
// and files are opened, created, renamed and deleted relative to it, so that
// they land in the folder that was checked even if its name now leads
// elsewhere. Relative opens and renames go through ntdll (late-bound): the
// Win32 calls take full paths only, which would be parsed again.
//
// Wine (8.0) follows Unix symbolic links however a folder is opened, and
// names a handle by the path it was opened under (a file opened relative to
// a folder is named through that folder's path as it leads now). A rename
// whose stored name no longer leads to the same file fails there, and a
// deletion quietly does nothing. Callers therefore check the final path of
// every handle they act on, not only of the folder.
#pragma once

#include "win/UniqueHandle.h"

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

// Where the file or folder of `handle` is now, as the file system names it:
// links resolved, short names expanded, without the "\\?\" prefix. Empty
// optional when the system cannot say.
std::optional<std::wstring> FinalPathOf(HANDLE handle);

// True when the file or folder of `handle` is itself a reparse point (a
// junction or symbolic link opened with FILE_FLAG_OPEN_REPARSE_POINT).
bool IsReparsePoint(HANDLE handle);

// How many names the file of `handle` has; 0 when it cannot be read. A file
// with more than one name is shared with whatever else its other names are.
DWORD LinkCount(HANDLE handle);

// Marks the file or (empty) folder of `handle` for deletion when the last
// handle to it closes. The handle needs DELETE access.
bool DeleteByHandle(HANDLE handle);

class FolderHandle {
 public:
  // Opens the folder `path`. A link at its last part is opened itself and
  // refused (ERROR_CANT_ACCESS_FILE), as is anything that is not a folder
  // (ERROR_DIRECTORY). Links further up the path are followed: check
  // FinalPath() to see where it led.
  static std::optional<FolderHandle> Open(const std::wstring& path);

  HANDLE get() const noexcept { return handle_.get(); }
  std::optional<std::wstring> FinalPath() const { return FinalPathOf(handle_.get()); }

  // Opens the existing file (not a folder) `name` of this folder, a link
  // itself rather than what it leads to. Empty owner on failure, with the
  // Win32 error set (ERROR_FILE_NOT_FOUND when there is no such name).
  UniqueFile OpenFile(std::wstring_view name, ACCESS_MASK access) const;

  // Creates a new, empty file in this folder under a name that no other
  // file has, open for writing and deletion; `name` receives its name.
  UniqueFile CreateTemporaryFile(std::wstring& name) const;

  // Gives the open file `file` the name `name` in this folder, replacing a
  // file of that name only when `replace` is set. The file must lie on the
  // folder's volume (it is renamed, never copied). False with the Win32
  // error set when it did not happen.
  bool RenameInto(HANDLE file, std::wstring_view name, bool replace) const;

 private:
  explicit FolderHandle(UniqueFile handle) noexcept : handle_(std::move(handle)) {}
  UniqueFile handle_;
};
