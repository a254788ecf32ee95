// The host's view of the quarantine folder: the copies and the index the
// plug-in appends to beside them (plugin/remedy/QuarantineIndexFormat.h).
#pragma once

#include "QuarantineIndexFormat.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// <host folder>virBackup\ (ending in a backslash).
std::wstring QuarantineFolder(const std::wstring& hostFolder);
// The index file in `folder` (which ends in a backslash).
std::wstring QuarantineIndexPath(const std::wstring& folder);

// The file's size, 0 when it is missing or unreadable.
std::uint64_t FileSizeOf(const std::wstring& path) noexcept;
// The whole file; empty optional when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::wstring& path);

// The index of `folder` from byte `offset` on; no file: no entries.
QuarantineIndex ReadQuarantineIndex(const std::wstring& folder, std::size_t offset = 0);

// The last valid line for copy `copyName` (letters compared without case),
// which describes the copy as it is now; null when there is none.
const QuarantineIndexEntry* FindIndexEntry(const QuarantineIndex& index, std::wstring_view copyName);

std::wstring FromUtf8(std::string_view text);

// `quarantine list`: one block per copy named in the index, copies that the
// index does not know, and damaged lines.
std::wstring FormatQuarantineList(const std::wstring& folder);
