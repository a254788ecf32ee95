#include "CommandLine.h"

namespace {

// Longest accepted --stop-after: the wait is computed in milliseconds in 32
// bits, so keep well inside that.
constexpr unsigned kMaxStopAfterSeconds = 7 * 24 * 3600;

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

bool IsOption(const std::wstring& argument) { return argument.starts_with(L"-"); }

ParsedCommandLine Fail(std::wstring error) { return {std::nullopt, std::move(error)}; }

ParsedCommandLine ParseScan(std::span<const std::wstring> arguments) {
  ScanOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    if (argument == L"--json") {
      options.json = true;
    } else if (argument == L"--stop-after" || argument.starts_with(L"--stop-after=")) {
      std::wstring value;
      if (argument.size() > 12) {
        value = argument.substr(13);
      } else if (i + 1 < arguments.size()) {
        value = arguments[++i];
      } else {
        return Fail(L"--stop-after needs a number of seconds, e.g. --stop-after 30");
      }
      options.stopAfterSeconds = ParseSeconds(value);
      if (!options.stopAfterSeconds) {
        return Fail(L"--stop-after wants whole seconds from 1 to " + std::to_wstring(kMaxStopAfterSeconds) +
                    L", not '" + value + L"'");
      }
    } else if (argument == L"--force") {
      return Fail(L"--force belongs to the restore command: ZqScan restore FILE [OUTPUT] --force");
    } else {
      return Fail(L"unknown argument '" + argument + L"'; see ZqScan --help");
    }
  }
  return {options, {}};
}

ParsedCommandLine ParseRestore(std::span<const std::wstring> arguments) {
  RestoreOptions options;
  std::size_t positional = 0;
  for (const std::wstring& argument : arguments) {
    if (argument == L"--force") {
      options.force = true;
    } else if (IsOption(argument) && argument != L"-") {
      return Fail(L"unknown option '" + argument + L"' for restore; see ZqScan --help");
    } else if (positional == 0) {
      options.quarantineFile = argument;
      ++positional;
    } else if (positional == 1) {
      options.output = argument;
      ++positional;
    } else {
      return Fail(L"restore takes one quarantine file and at most one output; '" + argument + L"' is one too many");
    }
  }
  if (options.quarantineFile.empty()) {
    return Fail(L"restore needs a quarantine file: ZqScan restore virBackup\\NAME.mvr [OUTPUT]");
  }
  return {options, {}};
}

}  // namespace

ParsedCommandLine ParseCommandLine(std::span<const std::wstring> arguments) {
  for (const std::wstring& argument : arguments) {
    if (argument == L"--help" || argument == L"-h" || argument == L"/?") return {HelpRequest{}, {}};
  }
  if (!arguments.empty() && arguments.front() == L"restore") {
    return ParseRestore(arguments.subspan(1));
  }
  return ParseScan(arguments);
}

std::wstring UsageText() {
  return L"Usage: ZqScan [--json] [--stop-after SECONDS]\n"
         L"       ZqScan restore QUARANTINE_FILE [OUTPUT] [--force]\n"
         L"       ZqScan --help\n"
         L"\n"
         L"Scans the memory of every running process with the memory-scan plug-in\n"
         L"WyMemScan.dll found beside ZqScan.exe. Infected processes are terminated,\n"
         L"their files copied to virBackup\\ (scrambled) and deleted.\n"
         L"\n"
         L"  --json                 print one JSON object (status, counts, detections)\n"
         L"                         instead of the summary; no progress bar\n"
         L"  --stop-after SECONDS   ask the scan to stop after SECONDS seconds\n"
         L"  restore FILE [OUTPUT]  turn quarantine file FILE (NAME.mvr) back into the\n"
         L"                         original file: OUTPUT, a file or an existing folder,\n"
         L"                         or NAME in the current folder\n"
         L"  --force                let restore replace an existing file\n"
         L"\n"
         L"Exit codes:\n"
         L"  0  clean: no threat found (restore: file restored)\n"
         L"  1  threats found, all of them cleaned\n"
         L"  2  threats found, some left in place (see the log)\n"
         L"  3  failure: bad arguments, plug-in or scan engine missing, scan failed,\n"
         L"     restore refused or failed\n"
         L"\n"
         L"Text goes to a console through the console's own wide-character output;\n"
         L"redirected to a file or pipe it is UTF-8.\n";
}
