// ZqScan.exe: the suite's console host. Runs one memory scan through the
// plug-in WyMemScan.dll beside it and reports the outcome, or restores a
// quarantined file. Exit codes: ExitCodes.h (and --help).
#include "CommandLine.h"
#include "Console.h"
#include "ExitCodes.h"
#include "HostPaths.h"
#include "Restore.h"
#include "RunReport.h"
#include "ScanSession.h"

#include "ExpertModule.h"

#include <windows.h>

#include <string>
#include <vector>

namespace {

void PrintError(const OutputStream& err, const std::wstring& message) { err.Write(L"ZqScan: " + message + L"\n"); }

int Scan(const ScanOptions& options, const OutputStream& out, const OutputStream& err) {
  // The bar is for a person watching; JSON readers and logs get none.
  ProgressBar bar(out, out.IsTerminal() && !options.json);
  RunSettings settings;
  settings.stopAfterSeconds = options.stopAfterSeconds;
  if (out.IsTerminal() && !options.json) {
    settings.onTick = [&bar](const RunProgress& p) { bar.Draw(p.done, p.total, p.elapsedMs); };
  }
  const RunAttempt attempt = RunScan(settings);
  bar.Clear();
  if (!attempt.result) {
    PrintError(err, attempt.error);
    return ExitFailure;
  }
  const RunResult& run = *attempt.result;
  std::optional<ScanLogReport> log;
  if (run.logBytes) log = ParseScanLog(*run.logBytes, CP_THREAD_ACP);
  if (run.status == StatusEngineUnavailable) PrintError(err, EngineProblem(HostFolder()));
  out.Write(options.json ? FormatJson(run, log ? &*log : nullptr) : FormatSummary(run, log ? &*log : nullptr));
  return ExitCodeFor(run);
}

int Restore(const RestoreOptions& options, const OutputStream& out, const OutputStream& err) {
  const RestoreResult result = RestoreQuarantineFile(options);
  if (!result.error.empty()) {
    PrintError(err, result.error);
    return ExitFailure;
  }
  out.Write(L"Restored " + options.quarantineFile + L" to " + result.outputPath + L"\n");
  return ExitClean;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const OutputStream out(STD_OUTPUT_HANDLE);
  const OutputStream err(STD_ERROR_HANDLE);
  const std::vector<std::wstring> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedCommandLine parsed = ParseCommandLine(arguments);
  if (!parsed.command) {
    PrintError(err, parsed.error);
    return ExitFailure;
  }
  if (std::holds_alternative<HelpRequest>(*parsed.command)) {
    out.Write(UsageText());
    return ExitClean;
  }
  if (const auto* restore = std::get_if<RestoreOptions>(&*parsed.command)) return Restore(*restore, out, err);
  return Scan(std::get<ScanOptions>(*parsed.command), out, err);
}
