// Confinement of the replacement list to the installation it belongs to.
//
// The list ("install\WinInit.ini") is data that names files; whoever can
// write it must not be able to delete or overwrite files elsewhere through
// it. Every path it names is therefore resolved against the installation root
// (never against the caller's current folder) and carried out only when the
// resolved file lies below the root, as the file system sees it: ".." and "."
// folded, short names expanded, links followed, letters compared without
// regard to case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class InstallationBounds {
 public:
  // `root`: the installation root, a full path without a trailing backslash.
  explicit InstallationBounds(const std::wstring& root);

  // The full path that `entryPath` names: a drive-absolute path as it stands,
  // any other path relative to the root. Empty optional when the path lies
  // outside the root or is the root itself, when it cannot be resolved, and
  // for forms whose meaning the root cannot pin down: rooted without a drive
  // ("\x"), drive-relative ("C:x"), UNC and device paths, and names with a
  // further colon (alternate streams).
  std::optional<std::wstring> Resolve(std::wstring_view entryPath) const;

  // True when `finalPath`, a path as the file system gives it for an open
  // handle, is the root or lies below it.
  bool Holds(const std::wstring& finalPath) const;

 private:
  std::wstring root_;
  std::optional<std::wstring> resolvedRoot_;
};
