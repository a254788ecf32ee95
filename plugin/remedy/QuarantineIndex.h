// Appends a completed quarantine copy to the quarantine index beside it
// (format: remedy/QuarantineIndexFormat.h), so that restore tools know where
// each copy came from and can check what they restore.
#pragma once

#include <cstdint>
#include <string>

// Reads the copy `quarantineFolder` + `copyName` back, unscrambled, for its
// size and SHA-256, and appends its line to the index with one write. Best
// effort: an index that cannot be written never undoes the copy, which stays
// restorable without the checks. False when no line was written. `sha256`,
// when given, receives the hash whenever it could be taken.
bool RecordQuarantineCopy(const std::wstring& quarantineFolder, const std::wstring& copyName,
                          const std::wstring& originalPath, const std::wstring& signature, std::uint32_t processId,
                          std::string* sha256 = nullptr) noexcept;
