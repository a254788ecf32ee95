// A whole scan pass over the Wine prefix, timed: about twenty victims load
// the same libraries (copies of clean.dll and some large system libraries),
// so most modules are seen many times and scanned once. Uses the real engine
// (ZQDataScan.dll with scan_bench.vlb) when it was built, else the fixture
// engine on the same signatures. Remediation is left out: nothing found is
// touched. Prints one line per figure.
//
// In a 64-bit prefix (build/<dir>/wine-run64) every second victim is a
// 64-bit program loading the 64-bit system libraries of the same names and
// 64-bit copies of clean.dll; those processes are read through the 64-bit
// companion (bin/x64/ZqCompanion64.exe), and its figures are printed too.
// The 64-bit build's bench (build/windows64/wine-run) runs 64-bit victims
// only, all read by the 64-bit plug-in itself.
//
//   scan_pass_bench.exe [victims] [--no-memory-walk | --walk-rounds N]
// --no-memory-walk times the pass without the walk of each process's memory;
// --walk-rounds N then times N pairs of passes over the same victims, one
// without the walk and one with it, alternately (so that a loaded machine
// weighs on both alike), and prints each pair and what the walk added.
#include "BenchSetup.h"
#include "TestSupport.h"

#include "module/ModuleState.h"
#include "scan/ModuleListing.h"
#include "scan/Coverage.h"
#include "scan/RunRecordFile.h"
#include "scan/ProcessList.h"
#include "scan/ScanPass.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

struct Counters {
  std::uint64_t scans = 0;
  std::uint64_t bytes = 0;
  LONGLONG engineTicks = 0;
};

Counters counters;
DataScanMemoryWFn engineScan = nullptr;

std::int32_t __stdcall TimedScan(ZqScannerHandle scanner, const void* data, std::uint32_t size, ZqScanCallback callback,
                                 void* context) {
  const LONGLONG start = Now();
  const std::int32_t result = engineScan(scanner, data, size, callback, context);
  counters.engineTicks += Now() - start;
  ++counters.scans;
  counters.bytes += size;
  return result;
}

// Remediation that does nothing: the bench measures the scan alone.
class LeaveAlone final : public RemediationStep {
 public:
  void Remediate(const InfectedModule&) noexcept override {}
  void RemediateMemory(const InfectedMemory&) noexcept override {}
};

// Lists every module of every process and reads its path, as the pass
// does before it decides whether to scan: the part of a pass that no engine
// can make faster.
struct Seen {
  std::uint64_t modules = 0;
  std::set<std::wstring> files;  // ASCII letters folded, as the pass compares
};

Seen ModulesSeen(const ScanContext& context) {
  Seen seen;
  ModuleListing listing(perfMonitorModule);
  for (std::uint32_t i = 0; i < context.processCount; ++i) {
    if (!listing.Open(context.processIds[i])) continue;
    while (listing.Next()) {
      std::wstring path = listing.ModulePath();
      if (path.empty()) continue;
      ++seen.modules;
      for (auto& c : path) c = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
      seen.files.insert(path);
    }
  }
  return seen;
}

double TimedPass(const ScanSettings& settings, ScanContext& context, bool walkMemory) {
  LeaveAlone leaveAlone;
  const LONGLONG start = Now();
  ScanProcesses(settings, context, {&TimedScan, perfMonitorModule, leaveAlone, nullptr, walkMemory});
  return Seconds(Now() - start);
}

// Pairs of passes, without and with the memory walk, each pair in the other
// order than the one before.
void CompareWalkRounds(const ScanSettings& settings, ScanContext& context, int rounds) {
  std::vector<double> added;
  for (int round = 1; round <= rounds; ++round) {
    double seconds[2] = {};  // without, with
    const bool withFirst = round % 2 == 0;
    seconds[withFirst ? 1 : 0] = TimedPass(settings, context, withFirst);
    seconds[withFirst ? 0 : 1] = TimedPass(settings, context, !withFirst);
    added.push_back(100.0 * (seconds[1] - seconds[0]) / seconds[0]);
    std::printf("round %-2d        without walk %.3f s, with walk %.3f s: %+.1f%%\n", round, seconds[0], seconds[1],
                added.back());
  }
  std::sort(added.begin(), added.end());
  std::printf("walk adds       median %+.1f%% (least %+.1f%%, most %+.1f%%) over %d rounds\n", added[added.size() / 2],
              added.front(), added.back(), rounds);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int victimCount = argc > 1 ? std::max(1, _wtoi(argv[1])) : 20;
  bool walkMemory = true;
  int walkRounds = 0;
  for (int i = 2; i < argc; ++i) {
    const std::wstring option = argv[i];
    if (option == L"--no-memory-walk") {
      walkMemory = false;
    } else if (option == L"--walk-rounds" && i + 1 < argc) {
      walkRounds = std::max(1, _wtoi(argv[++i]));
    } else {
      std::printf("error: unknown option %ls\n", option.c_str());
      return 1;
    }
  }
  zqtest::TempFolder folder;
  ScanSettings settings;
  ScanContext context;
  std::wstring engineName;
  if (!OpenBenchEngine(settings, engineName)) return 1;
  engineScan = dataScanModule.DataScanMemoryW;

  const std::vector<std::wstring> libraries = VictimLibraries(folder, L"bench_shared_", zqtest::BinPath(L"clean.dll"));
  BOOL wow64 = FALSE;
  ::IsWow64Process(::GetCurrentProcess(), &wow64);
  const std::vector<std::wstring> libraries64 =
      VictimLibraries(folder, L"bench_shared64_", zqtest::BinPath(L"x64\\clean.dll"));
  settings.companionPath = zqtest::BinPath(L"x64\\ZqCompanion64.exe");
  std::vector<std::unique_ptr<zqtest::Victim>> victims;
  for (int i = 0; i < victimCount; ++i) {
    const bool x64 = wow64 && i % 2 == 1;
    victims.push_back(x64 ? std::make_unique<zqtest::Victim>(libraries64, zqtest::BinPath(L"x64\\victim.exe"))
                          : std::make_unique<zqtest::Victim>(libraries));
    if (!victims.back()->Started()) {
      std::printf("error: victim did not start: %s\n", victims.back()->StartOutput().c_str());
      return 1;
    }
  }

  ListProcessIds(context, perfMonitorModule);
  const LONGLONG listingStart = Now();
  const Seen seen = ModulesSeen(context);
  const double listingSeconds = Seconds(Now() - listingStart);
  const double seconds = TimedPass(settings, context, walkMemory);
  // The run record, as a run writes it after the pass.
  const RunFacts run{CurrentRunOwner(), 0, context.processCount};
  const LONGLONG recordStart = Now();
  const bool recordWritten = WriteRunRecord(folder / L"log", run, context.coverage, context.detections);
  const double recordSeconds = Seconds(Now() - recordStart);
  const double engineSeconds = Seconds(counters.engineTicks);
  const double megabytes = static_cast<double>(counters.bytes) / (1024.0 * 1024.0);

  std::printf("engine          %ls\n", engineName.c_str());
  std::printf("victims         %d\n", victimCount);
  std::printf("memory walk     %s\n", walkMemory ? "on" : "off (--no-memory-walk)");
  std::printf("processes       %u\n", context.processCount);
  std::printf("modules seen    %llu (%zu distinct files)\n", static_cast<unsigned long long>(seen.modules),
              seen.files.size());
  std::printf("modules scanned %llu\n", static_cast<unsigned long long>(counters.scans));
  std::printf("bytes scanned   %llu\n", static_cast<unsigned long long>(counters.bytes));
  std::printf("detections      %u\n", static_cast<unsigned>(context.detections.size()));
  std::printf("seconds         %.3f\n", seconds);
  std::printf("MB/s            %.1f\n", seconds > 0 ? megabytes / seconds : 0.0);
  std::printf("engine share    %.1f%%\n", seconds > 0 ? 100.0 * engineSeconds / seconds : 0.0);
  std::printf("listing alone   %.3f s (modules and paths of every process, no scan)\n", listingSeconds);
  std::printf("coverage        %u modules scanned, %u not readable, %u distinct files, %u processes scanned\n",
              context.coverage.modulesScanned, context.coverage.ModulesNotReadable(),
              context.coverage.distinctFilesScanned, context.coverage.processesScanned);
  std::printf("record write    %.3f ms (%s, %zu bytes)\n", recordSeconds * 1000.0, recordWritten ? "written" : "FAILED",
              RunRecordJson(run, context.coverage, context.detections, context.memoryFindings).size());
  const RegionCoverage& regions = context.coverage.memoryRegions;
  std::printf(
      "memory walked   %u processes; regions listed/hidden/executable/other %llu/%llu/%llu/%llu; "
      "%u extents scanned (%llu bytes), %zu findings\n",
      regions.processesWalked, static_cast<unsigned long long>(regions.regions[0]),
      static_cast<unsigned long long>(regions.regions[1]), static_cast<unsigned long long>(regions.regions[2]),
      static_cast<unsigned long long>(regions.regions[3]), regions.extentsScanned,
      static_cast<unsigned long long>(regions.bytesScanned), context.memoryFindings.size());
  const CompanionPassRecord& companion = context.companion;
  if (companion.underWow64) {
    const double listSeconds = static_cast<double>(companion.stats.listMicroseconds) / 1e6;
    const double imageSeconds = static_cast<double>(companion.stats.imageMicroseconds) / 1e6;
    const double regionSeconds = static_cast<double>(companion.stats.regionMicroseconds) / 1e6;
    const double transferSeconds = listSeconds + imageSeconds + regionSeconds;
    std::printf("64-bit victims  %d\n", victimCount / 2);
    std::printf("companion       %s; 64-bit processes read %zu, not read %zu\n",
                companion.started ? "started" : "NOT started", companion.scanned.size(), companion.notScanned.size());
    std::printf("images read     %u (through the companion)\n", companion.stats.imagesRead);
    std::printf("bytes moved     %llu\n", static_cast<unsigned long long>(companion.stats.bytesMoved));
    std::printf(
        "transfer        %.3f s, %.1f%% of the pass (lists %.3f s, images %.3f s at %.0f MB/s, "
        "region lists and %u extents %.3f s)\n",
        transferSeconds, seconds > 0 ? 100.0 * transferSeconds / seconds : 0.0, listSeconds, imageSeconds,
        imageSeconds > 0 ? static_cast<double>(companion.stats.bytesMoved) / imageSeconds / 1e6 : 0.0,
        companion.stats.extentsRead, regionSeconds);
  }
  if (walkRounds > 0) CompareWalkRounds(settings, context, walkRounds);

  victims.clear();
  dataScanModule.DataScanDelete(settings.scanner);
  return 0;
}
