// What the person or script running ZqScan asked for, parsed from the
// command line. Parsing never touches the file system.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

struct HelpRequest {};
struct VersionRequest {};

// How much a scan prints besides its result.
enum class Verbosity {
  Quiet,   // errors only; the exit code tells the rest
  Normal,  // progress bar on a terminal, then the summary
  Verbose  // the summary followed by the log's lines
};

struct ScanOptions {
  bool json = false;
  Verbosity verbosity = Verbosity::Normal;
  // Ask the plug-in to stop after this many seconds of scanning.
  std::optional<unsigned> stopAfterSeconds;
};

struct RestoreOptions {
  // A quarantine copy: its name in the suite's virBackup folder, or a path.
  std::wstring quarantineFile;
  std::wstring output;      // empty: see toOriginal
  bool force = false;       // replace an existing output file
  bool toOriginal = false;  // consent to write to the original path the index names
  bool unchecked = false;   // consent to restore a copy the index does not describe
};

struct QuarantineListRequest {};

using Command = std::variant<HelpRequest, VersionRequest, ScanOptions, RestoreOptions, QuarantineListRequest>;

struct ParsedCommandLine {
  std::optional<Command> command;  // empty when `error` says what is wrong
  std::wstring error;
};

// `arguments` excludes the program name.
ParsedCommandLine ParseCommandLine(std::span<const std::wstring> arguments);

// The --help text, ending with a line break.
std::wstring UsageText();
