// The restore command: turns a quarantine file back into the infected file
// it was made from. A quarantine file is the original's bytes, each combined
// by exclusive or with the plug-in's one-byte scramble key, with no header;
// its name is the original's name plus ".mvr" (plus a copy number when two
// infected files shared a name).
#pragma once

#include "CommandLine.h"

#include <cstdint>
#include <string>
#include <string_view>

struct RestoreResult {
  std::wstring outputPath;  // the file written
  std::wstring error;       // one line; empty on success
};

// The original file name behind a quarantine file name: without ".mvr" and
// without a further-copy number; empty when `quarantineName` is not a
// quarantine file name.
std::wstring OriginalFileName(std::wstring_view quarantineName);

// Writes the restored file through a temporary file in the output's folder,
// so that a failure leaves neither a partial file nor a damaged existing one.
RestoreResult RestoreQuarantineFile(const RestoreOptions& options);
