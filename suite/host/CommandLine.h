// What the person or script running ZqScan asked for, parsed from the
// command line. Parsing never touches the file system.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

struct HelpRequest {};

struct ScanOptions {
  bool json = false;
  // Ask the plug-in to stop after this many seconds of scanning.
  std::optional<unsigned> stopAfterSeconds;
};

struct RestoreOptions {
  std::wstring quarantineFile;
  std::wstring output;  // empty: the original name in the current folder
  bool force = false;   // replace an existing output file
};

using Command = std::variant<HelpRequest, ScanOptions, RestoreOptions>;

struct ParsedCommandLine {
  std::optional<Command> command;  // empty when `error` says what is wrong
  std::wstring error;
};

// `arguments` excludes the program name.
ParsedCommandLine ParseCommandLine(std::span<const std::wstring> arguments);

// The --help text, ending with a line break.
std::wstring UsageText();
