/*
 * Turns the host's wide-character arguments into a ParsedCommandLine that carries either a request
 * with its options or an error text. ParseCommandLine first looks for help anywhere in the list,
 * then for --version anywhere, and only then dispatches on the first word: restore and quarantine
 * get the rest of the list, and everything else is read as scan options. Each sub-parser stops at
 * the first problem and returns it through Fail, so a parse reports one error. UsageText holds the
 * help text for these commands.
 */
#include "CommandLine.h"

namespace {

// Longest accepted --stop-after: the wait is computed in milliseconds in 32
// bits, so keep well inside that.
constexpr unsigned kMaxStopAfterSeconds = 7 * 24 * 3600;

// At most nine digits keeps the running value below 1,000,000,000, inside 32 bits, before the
// range check. Zero and anything above a week are refused, so "604800" passes and "604801" does
// not.
std::optional<unsigned> ParseSeconds(const std::wstring& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - L'0');
  }
  if (value == 0 || value > kMaxStopAfterSeconds) return std::nullopt;
  return value;
}

// Matches anything starting with a dash, including a lone "-"; ParseRestore lets that one through
// as a name.
bool IsOption(const std::wstring& argument) { return argument.starts_with(L"-"); }

// An empty result carrying the message, which is the shape every failure returns.
ParsedCommandLine Fail(std::wstring error) { return {std::nullopt, std::move(error)}; }

// The plain scan takes only options: any word that is not one of them, positional or not, is an
// error.
ParsedCommandLine ParseScan(std::span<const std::wstring> arguments) {
  ScanOptions options;
  bool quiet = false, verbose = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    if (argument == L"--json") {
      options.json = true;
    } else if (argument == L"--quiet" || argument == L"-q") {
      quiet = true;
    } else if (argument == L"--verbose" || argument == L"-v") {
      verbose = true;
    } else if (argument == L"--stop-after" || argument.starts_with(L"--stop-after=")) {
      std::wstring value;
      // Only the "=" form is longer than the 12 characters of "--stop-after", so "--stop-after=30"
      // yields "30" from position 13. The bare form takes the next argument, which is consumed
      // here so that the loop does not read it as an option.
      if (argument.size() > 12) {
        value = argument.substr(13);
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
      } else {
        return Fail(L"--stop-after needs a number of seconds, e.g. --stop-after 30");
      }
      // An empty optional marks a rejected value, which the next line turns into the error.
      options.stopAfterSeconds = ParseSeconds(value);
      if (!options.stopAfterSeconds) {
        return Fail(L"--stop-after wants whole seconds from 1 to " + std::to_wstring(kMaxStopAfterSeconds) +
                    L", not '" + value + L"'");
      }
    } else if (argument == L"--force" || argument == L"--to-original" || argument == L"--unchecked") {
      return Fail(argument + L" belongs to the restore command: ZqScan restore NAME [OUTPUT] " + argument);
    } else {
      return Fail(L"unknown argument '" + argument + L"'; see ZqScan --help");
    }
  }
  // Conflicts are checked after the loop, so the order of the options does not matter.
  if (quiet && verbose) return Fail(L"--quiet and --verbose contradict each other; give one of them");
  if (quiet && options.json) return Fail(L"--json prints one JSON object; leave out --quiet");
  // Verbosity keeps its default unless one of the two flags was given.
  if (quiet) options.verbosity = Verbosity::Quiet;
  if (verbose) options.verbosity = Verbosity::Verbose;
  return {options, {}};
}

// Takes up to two positional arguments, the quarantine copy and an output, mixed freely with the
// flags. An empty list fails because a copy is required.
ParsedCommandLine ParseRestore(std::span<const std::wstring> arguments) {
  RestoreOptions options;
  std::size_t positional = 0;
  for (const std::wstring& argument : arguments) {
    if (argument == L"--force") {
      options.force = true;
    } else if (argument == L"--to-original") {
      options.toOriginal = true;
    } else if (argument == L"--unchecked") {
      options.unchecked = true;
    } else if (IsOption(argument) && argument != L"-") {
      return Fail(L"unknown option '" + argument + L"' for restore; see ZqScan --help");
    } else if (positional == 0) {
      options.quarantineFile = argument;
      ++positional;
    } else if (positional == 1) {
      options.output = argument;
      ++positional;
    } else {
      return Fail(L"restore takes one quarantine copy and at most one output; '" + argument + L"' is one too many");
    }
  }
  if (options.quarantineFile.empty()) {
    return Fail(L"restore needs a quarantine copy: ZqScan restore NAME.mvr [OUTPUT] (see ZqScan quarantine list)");
  }
  // Both name where the file goes, so only one destination may be given.
  if (options.toOriginal && !options.output.empty()) {
    return Fail(L"--to-original and OUTPUT name two destinations; give one of them");
  }
  return {options, {}};
}

ParsedCommandLine ParseQuarantine(std::span<const std::wstring> arguments) {
  // Only the exact list form is accepted; any extra word fails.
  if (arguments.size() == 1 && arguments[0] == L"list") return {QuarantineListRequest{}, {}};
  return Fail(L"quarantine knows one command: ZqScan quarantine list");
}

}  // namespace

ParsedCommandLine ParseCommandLine(std::span<const std::wstring> arguments) {
  // Help wins over everything, even an argument that would be an error, and is found at any
  // position, so "restore x --help" shows help.
  for (const std::wstring& argument : arguments) {
    if (argument == L"--help" || argument == L"-h" || argument == L"/?") return {HelpRequest{}, {}};
  }
  for (const std::wstring& argument : arguments) {
    // Version is likewise found at any position, but only once no help was asked for.
    if (argument == L"--version") return {VersionRequest{}, {}};
  }
  if (!arguments.empty() && arguments.front() == L"restore") return ParseRestore(arguments.subspan(1));
  if (!arguments.empty() && arguments.front() == L"quarantine") return ParseQuarantine(arguments.subspan(1));
  return ParseScan(arguments);
}

std::wstring UsageText() {
  return L"Usage: ZqScan [--json | --quiet | --verbose] [--stop-after SECONDS]\n"
         L"       ZqScan quarantine list\n"
         L"       ZqScan restore NAME (OUTPUT | --to-original) [--unchecked] [--force]\n"
         L"       ZqScan --version | --help\n"
         L"\n"
         L"Scans the memory of every running process with the memory-scan plug-in\n"
         L"WyMemScan.dll found beside ZqScan.exe and the signatures in\n"
         L"zq\\kernel\\zqdata.vlb.\n"
         L"\n"
         L"EVERY DETECTION IS ACTED ON AT ONCE, WITHOUT ASKING: the process in which it\n"
         L"is found is terminated (except the host and protected system processes),\n"
         L"its file is copied to virBackup\\ (scrambled, listed in\n"
         L"virBackup\\quarantine.index) and then deleted. Use `restore` to get a file back.\n"
         L"\n"
         L"  --json                 print one JSON object (status, counts, signatures,\n"
         L"                         detections; documented in README.md) and no bar\n"
         L"  --quiet, -q            print nothing but errors; the exit code tells the result\n"
         L"  --verbose, -v          after the summary, print the plug-in's log\n"
         L"  --stop-after SECONDS   ask the scan to stop after SECONDS seconds; the run is\n"
         L"                         then reported as stopped, never as clean\n"
         L"  quarantine list        show the quarantine index: each copy, where it came\n"
         L"                         from, its signature, time, size and SHA-256\n"
         L"  restore NAME OUTPUT    turn quarantine copy NAME (as in the list, or a path)\n"
         L"                         back into the original file at OUTPUT (a file or an\n"
         L"                         existing folder); its size and SHA-256 are checked\n"
         L"                         against the index first. Restore says where it writes\n"
         L"                         and never writes to a stream, a device or through a\n"
         L"                         link (reparse point)\n"
         L"  --to-original          restore to the original path the index names instead\n"
         L"                         (check it in the list first: the index is only as\n"
         L"                         trustworthy as the access list of virBackup\\)\n"
         L"  --unchecked            restore a copy that the index does not describe (no\n"
         L"                         size or SHA-256 to check; without OUTPUT it goes to\n"
         L"                         the current folder under its original name)\n"
         L"  --force                let restore replace an existing file\n"
         L"\n"
         L"Ctrl+C stops the scan after the current module and reports what was done; a\n"
         L"second Ctrl+C leaves at once (exit code 5).\n"
         L"\n"
         L"Exit codes:\n"
         L"  0  clean: every listed process was scanned, nothing found (restore: done)\n"
         L"  1  threats found, all of them cleaned\n"
         L"  2  threats found, some left in place (see the summary)\n"
         L"  3  failure: bad arguments, plug-in or scan engine missing, signature library\n"
         L"     missing or empty, scan failed, restore refused or failed\n"
         L"  4  stopped (--stop-after or Ctrl+C) before every process was scanned: not a\n"
         L"     clean result; what was found so far is in the summary\n"
         L"  5  left at once by a second Ctrl+C: the run did not finish\n"
         L"  6  nothing left in place, but not every listed process could be scanned\n"
         L"     (see \"Scanned:\" in the summary): the result covers part of the machine\n"
         L"\n"
         L"Text goes to a console through the console's own wide-character output;\n"
         L"redirected to a file or pipe it is UTF-8.\n";
}
