// The restore command: turns a quarantine copy back into the infected file it
// was made from. A copy is the original's bytes, each combined by exclusive
// or with the plug-in's one-byte scramble key, with no header; its name is
// the original's name plus ".mvr" (plus a copy number when two infected files
// shared a name). The quarantine index beside the copies says where each
// copy came from and what its size and SHA-256 were.
//
// The index guards against tearing, not tampering: a line names a path to
// write to, so that path is used only with the caller's consent
// (`--to-original`), and a copy without a line only with `--unchecked`.
#pragma once

#include "CommandLine.h"

#include "QuarantineIndexFormat.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a restore will do, worked out before anything is written.
struct RestorePlan {
  std::wstring copyPath;                      // the quarantine copy to read
  std::optional<QuarantineIndexEntry> entry;  // its index line, when it has one
  std::wstring outputPath;                    // the file to write (full path)
  std::wstring error;                         // one line; empty when the plan stands
};

struct RestoreResult {
  std::wstring outputPath;  // the file written
  bool checked = false;     // size and SHA-256 matched the index
  std::wstring error;       // one line; empty on success
};

// The original file name behind a quarantine file name: without ".mvr" and
// without a further-copy number; empty when `quarantineName` is not a
// quarantine file name.
std::wstring OriginalFileName(std::wstring_view quarantineName);

// `hostFolder` holds virBackup\, where a bare copy name is looked up. Refuses
// a destination that is a stream, a device or a link (or lies below one), a
// write to the index's original path without `toOriginal`, and a copy
// without an index line without `unchecked`; the error then names the path
// the copy would have gone to, when it is known.
RestorePlan PlanRestore(const RestoreOptions& options, const std::wstring& hostFolder);

// Carries out a plan without error. The file is written through a temporary
// file in the output's folder and renamed into place only after the checks,
// so that a failure or a refusal leaves neither a partial file nor a damaged
// existing one; an existing file is replaced only with `force`.
RestoreResult CarryOutRestore(const RestorePlan& plan, bool force);
