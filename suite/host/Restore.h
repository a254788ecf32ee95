// The restore command: turns a quarantine copy back into the infected file it
// was made from. A copy is the original's bytes, each combined by exclusive
// or with the plug-in's one-byte scramble key, with no header; its name is
// the original's name plus ".mvr" (plus a copy number when two infected files
// shared a name). The quarantine index beside the copies says where each
// copy came from and what its size and SHA-256 were; a copy without a line
// (made before the index existed) is restored without those checks.
#pragma once

#include "CommandLine.h"

#include <cstdint>
#include <string>
#include <string_view>

struct RestoreResult {
  std::wstring copyPath;    // the quarantine copy read
  std::wstring outputPath;  // the file written
  bool checked = false;     // size and SHA-256 matched the index
  std::wstring error;       // one line; empty on success
};

// The original file name behind a quarantine file name: without ".mvr" and
// without a further-copy number; empty when `quarantineName` is not a
// quarantine file name.
std::wstring OriginalFileName(std::wstring_view quarantineName);

// `hostFolder` holds virBackup\, where a bare copy name is looked up. The
// file is written through a temporary file in the output's folder and moved
// into place only after the checks, so that a failure or a refusal leaves
// neither a partial file nor a damaged existing one.
RestoreResult RestoreQuarantineFile(const RestoreOptions& options, const std::wstring& hostFolder);
