// Appends a completed quarantine copy to the quarantine index beside it
// (format: remedy/QuarantineIndexFormat.h), so that restore tools know where
// each copy came from and can check what they restore.
#pragma once

#include "remedy/Quarantine.h"

#include <cstdint>
#include <string>

// Appends the line of `copy`, which is in place in `quarantineFolder`, to the
// index there with one write; size and SHA-256 are those measured while the
// copy was made. Best effort: an index that cannot be written never undoes
// the copy, which stays restorable only as an unchecked copy. False when no
// line was written.
bool RecordQuarantineCopy(const std::wstring& quarantineFolder, const QuarantineCopy& copy,
                          const std::wstring& originalPath, const std::wstring& signature,
                          std::uint32_t processId) noexcept;
