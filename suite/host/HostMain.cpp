// ZqScan.exe: the suite's console host. Runs one memory scan through the
// plug-in WyMemScan.dll beside it and reports the outcome, lists the
// quarantine, or restores a quarantined file. Exit codes: ExitCodes.h (and
// --help).
#include "CommandLine.h"
#include "Console.h"
#include "ExitCodes.h"
#include "HostPaths.h"
#include "QuarantineStore.h"
#include "Restore.h"
#include "RunReport.h"
#include "ScanSession.h"

#include "ExpertModule.h"

#include <windows.h>

#include <string>
#include <vector>

#ifndef ZQ_VERSION
#error "ZQ_VERSION comes from the build (cmake/ZqVersion.cmake)"
#endif

namespace {

// Every error line gets the program-name prefix and its own line break, on standard error.
void PrintError(const OutputStream& err, const std::wstring& message) { err.Write(L"ZqScan: " + message + L"\n"); }

// Sets up the optional bar and the stop-after notice, then runs the scan once through RunScan. It
// prints JSON or a summary and maps the run to an exit code with ExitCodeFor. Only a run that
// produced no result returns ExitFailure from here.
int Scan(const ScanOptions& options, const OutputStream& out, const OutputStream& err) {
  // The bar is for a person watching; JSON readers, logs and --quiet get none.
  const bool watched = out.IsTerminal() && !options.json && options.verbosity != Verbosity::Quiet;
  ProgressBar bar(out, watched);
  RunSettings settings;
  settings.stopAfterSeconds = options.stopAfterSeconds;
  // The lambda holds the bar by reference; the bar is a local of this function and outlives
  // RunScan, which receives the settings.
  if (watched) settings.onTick = [&bar](const RunProgress& p) { bar.Draw(p.done, p.total, p.elapsedMs); };
  if (options.verbosity != Verbosity::Quiet && options.stopAfterSeconds) {
    // The bar is cleared first so the notice starts at column 0 instead of after the partial bar
    // line.
    settings.onStopAfter = [&bar, &err, &options] {
      bar.Clear();
      PrintError(err, std::to_wstring(*options.stopAfterSeconds) +
                          L" s reached (--stop-after): stopping the scan after the current module");
    };
  }
  const RunAttempt attempt = RunScan(settings);
  // With no result there is nothing to summarise; the bar is cleared so the error appears on a
  // line of its own.
  if (!attempt.result) {
    bar.Clear();
    PrintError(err, attempt.error);
    return ExitFailure;
  }
  const RunResult& run = *attempt.result;
  // Finish must come before any summary output, so the summary starts on a fresh line after the
  // last drawn bar.
  bar.Finish(run.StopRequested());
  std::optional<ScanLogReport> log;
  // The log is parsed only when the run returned its bytes, and it is decoded with the thread's
  // ANSI code page; without it the reports get a null log.
  if (run.logBytes) log = ParseScanLog(*run.logBytes, CP_THREAD_ACP);
  // An unavailable engine is reported, but the summary and exit code still come from the run.
  if (run.status == StatusEngineUnavailable) PrintError(err, EngineProblem(HostFolder()));
  const ScanLogReport* logReport = log ? &*log : nullptr;
  if (options.json) {
    out.Write(FormatJson(run, logReport));
  } else if (options.verbosity != Verbosity::Quiet) {
    out.Write(FormatSummary(run, logReport, options.verbosity == Verbosity::Verbose));
  }
  return ExitCodeFor(run);
}

// Plans first so that a bad argument or a missing copy fails before anything is printed to
// standard output or written to disk. The force flag goes only to the step that writes.
int Restore(const RestoreOptions& options, const OutputStream& out, const OutputStream& err) {
  const RestorePlan plan = PlanRestore(options, HostFolder());
  if (!plan.error.empty()) {
    PrintError(err, plan.error);
    return ExitFailure;
  }
  out.Write(L"Restoring " + plan.copyPath + L" to " + plan.outputPath + L"\n");
  const RestoreResult result = CarryOutRestore(plan, options.force);
  if (!result.error.empty()) {
    PrintError(err, result.error);
    return ExitFailure;
  }
  // result.checked selects the note saying whether the copy was compared against the quarantine
  // index.
  out.Write(L"Restored " + plan.copyPath + L" to " + result.outputPath +
            (result.checked ? L" (size and SHA-256 match the quarantine index)\n"
                            : L" (not in the quarantine index: size and SHA-256 not checked)\n"));
  return ExitClean;
}

std::wstring VersionText() {
  // Adjacent string literals are joined at compile time, so ZQ_VERSION and ZQ_PRODUCT must expand
  // to string literals.
  return L"ZqScan " ZQ_VERSION L" (" ZQ_PRODUCT L"), console host of the memory-scan plug-in\n";
}

}  // namespace

// Parses the arguments once and dispatches on the command's variant alternative. Help, version and
// the quarantine list always exit ExitClean, and a parse error exits ExitFailure.
int wmain(int argc, wchar_t** argv) {
  const OutputStream out(STD_OUTPUT_HANDLE);
  const OutputStream err(STD_ERROR_HANDLE);
  // Drops argv[0], the program name, as ParseCommandLine expects. With argc 0 the list is simply
  // empty.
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
  if (std::holds_alternative<VersionRequest>(*parsed.command)) {
    out.Write(VersionText());
    return ExitClean;
  }
  if (std::holds_alternative<QuarantineListRequest>(*parsed.command)) {
    out.Write(FormatQuarantineList(QuarantineFolder(HostFolder())));
    return ExitClean;
  }
  if (const auto* restore = std::get_if<RestoreOptions>(&*parsed.command)) return Restore(*restore, out, err);
  // After the four checks above, the only remaining alternative is ScanOptions.
  return Scan(std::get<ScanOptions>(*parsed.command), out, err);
}
