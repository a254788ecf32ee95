#include "update/InstallationBounds.h"

#include "common/Paths.h"
#include "win/UniqueHandle.h"

#include <windows.h>

namespace {

bool IsAsciiLetter(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "X:\..." or "X:/...".
bool IsDriveAbsolute(std::wstring_view path) noexcept {
  return path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

// Folds "." and "..", turns "/" into "\" and drops trailing dots and blanks,
// as every file function does with the name before it reaches the file system.
std::optional<std::wstring> FullPathOf(const std::wstring& path) {
  const DWORD needed = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return std::nullopt;
  full.resize(length);
  return full;
}

// Where an existing file or folder really is: links followed, short names
// expanded, letters as stored; without the "\\?\" prefix.
std::optional<std::wstring> FinalPathOf(const std::wstring& existing) {
  UniqueFile file(::CreateFileW(existing.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  const DWORD needed = ::GetFinalPathNameByHandleW(file.get(), nullptr, 0, flags);
  if (needed == 0) return std::nullopt;
  std::wstring path(needed, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(file.get(), path.data(), needed, flags);
  if (length == 0 || length >= needed) return std::nullopt;
  path.resize(length);
  return WithoutLongPathPrefix(path);
}

// FinalPathOf a full path whose last parts may not exist yet (a copy's
// destination): the longest existing leading part is resolved and the rest,
// which holds no "." or ".." any more, is appended as it stands.
std::optional<std::wstring> ResolvedPathOf(const std::wstring& full) {
  std::wstring head = full;
  std::wstring tail;
  for (;;) {
    if (std::optional<std::wstring> final = FinalPathOf(head)) {
      if (!final->empty() && final->back() == L'\\' && !tail.empty()) final->pop_back();
      return *final + tail;
    }
    // Nothing is left to try once a drive's root itself cannot be resolved.
    const size_t slash = head.rfind(L'\\');
    if (slash == std::wstring::npos || head.size() <= 3) return std::nullopt;
    tail.insert(0, head, slash, std::wstring::npos);
    // "X:\dir" goes on with "X:\": "X:" would mean the drive's current folder.
    head.erase(slash == 2 ? 3 : slash);
  }
}

// True when `path` names something strictly below `folder`, comparing letters
// the way the file system does (without regard to case).
bool IsStrictlyBelow(const std::wstring& path, std::wstring folder) {
  if (folder.empty() || folder.back() != L'\\') folder.push_back(L'\\');
  if (path.size() <= folder.size()) return false;
  return ::CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

InstallationBounds::InstallationBounds(const std::wstring& root) : root_(root) {
  if (std::optional<std::wstring> full = FullPathOf(root_.size() == 2 ? root_ + L"\\" : root_)) {
    resolvedRoot_ = ResolvedPathOf(*full);
  }
}

std::optional<std::wstring> InstallationBounds::Resolve(std::wstring_view entryPath) const {
  if (!resolvedRoot_ || entryPath.empty()) return std::nullopt;
  std::wstring candidate;
  if (IsDriveAbsolute(entryPath)) {
    if (entryPath.find(L':', 2) != std::wstring_view::npos) return std::nullopt;
    candidate.assign(entryPath);
  } else {
    if (entryPath.front() == L'\\' || entryPath.front() == L'/') return std::nullopt;
    if (entryPath.find(L':') != std::wstring_view::npos) return std::nullopt;
    candidate = root_ + L"\\";
    candidate.append(entryPath);
  }
  const std::optional<std::wstring> full = FullPathOf(candidate);
  if (!full || !IsDriveAbsolute(*full)) return std::nullopt;
  const std::optional<std::wstring> resolved = ResolvedPathOf(*full);
  if (!resolved || !IsStrictlyBelow(*resolved, *resolvedRoot_)) return std::nullopt;
  return full;
}

bool InstallationBounds::Holds(const std::wstring& finalPath) const {
  if (!resolvedRoot_) return false;
  const std::wstring& root = *resolvedRoot_;
  const bool sameAsRoot = ::CompareStringOrdinal(finalPath.c_str(), static_cast<int>(finalPath.size()), root.c_str(),
                                                 static_cast<int>(root.size()), TRUE) == CSTR_EQUAL;
  return sameAsRoot || IsStrictlyBelow(finalPath, root);
}
