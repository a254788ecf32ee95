// What walking every process's memory would add to a scan pass: over the
// Wine prefix with about twenty victims sharing their libraries (as
// scan_pass_bench) and a few that hide code from the loader, it times
//   - the pass as it is (modules the loader lists, each distinct file once);
//   - reading every listed module's image, as the pass would without its
//     clean list;
//   - the region walk of every process (classification, hidden images' file
//     names included), reading the hidden and executable extents, and the
//     engine on them.
// Uses the real engine (ZQDataScan.dll with scan_bench.vlb) when it was
// built, else the fixture engine. Prints one line per figure.
//   build/<dir>/wine-run build/<dir>/bin/region_walk_bench.exe [victims] [rounds]
#include "Markers.h"
#include "BenchSetup.h"
#include "TestSupport.h"

#include "module/ModuleState.h"
#include "win/MemoryRegions.h"
#include "scan/ModuleListing.h"
#include "scan/ProcessList.h"
#include "scan/ScanPass.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

double Megabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

class LeaveAlone final : public RemediationStep {
 public:
  void Remediate(const InfectedModule&) noexcept override {}
  void RemediateMemory(const InfectedMemory&) noexcept override {}
};

std::int32_t __stdcall CountReport(std::int32_t, const wchar_t*, void* context) {
  ++*static_cast<std::uint32_t*>(context);
  return 0;
}

struct ModuleReads {
  std::uint64_t images = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
};

// Every listed module's image, read whole through the kernel's identity, as
// the pass reads one it does not yet know clean.
ModuleReads ReadListedImages(const ScanContext& context) {
  ModuleReads reads;
  const DeviceMap devices = DeviceMap::Current();
  ModuleListing listing(perfMonitorModule);
  std::vector<std::uint8_t> copy;
  const LONGLONG start = Now();
  for (std::uint32_t i = 0; i < context.processCount; ++i) {
    if (!listing.Open(context.processIds[i])) continue;
    while (listing.Next()) {
      const auto image = listing.Identity(devices);
      if (!image || image->extent == 0) continue;
      copy.resize(static_cast<std::size_t>(image->extent));
      SIZE_T got = 0;
      if (::ReadProcessMemory(listing.Process(), image->base, copy.data(), copy.size(), &got)) {
        ++reads.images;
        reads.bytes += got;
      }
    }
  }
  reads.seconds = Seconds(Now() - start);
  return reads;
}

struct RegionFigures {
  std::uint32_t processes = 0;
  std::uint32_t capHits = 0;
  std::uint64_t queries = 0;
  RegionCounts counts;
  std::uint64_t extentsRead = 0;
  std::uint64_t bytesRead = 0;
  std::uint32_t reports = 0;
  double listSeconds = 0;  // the loader's bases, which the walk needs
  double walkSeconds = 0;
  double readSeconds = 0;
  double engineSeconds = 0;
};

void Add(RegionCounts& total, const RegionCounts& counts) {
  for (std::size_t kind = 0; kind < total.regions.size(); ++kind) {
    total.regions[kind] += counts.regions[kind];
    total.bytes[kind] += counts.bytes[kind];
  }
  total.extentsOverCap += counts.extentsOverCap;
  total.bytesOverCap += counts.bytesOverCap;
}

// The loader's bases straight from the module array: asking the library
// for each module's information walks the process's loader list once per
// module under Wine, which would cost as much as the walk itself.
std::vector<std::uint64_t> ListedBases(HANDLE process) {
  std::vector<HMODULE> modules(8192);
  DWORD bytes = 0;
  const DWORD size = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
  if (!perfMonitorModule.EnumProcessModulesEx(process, modules.data(), size, &bytes, LIST_MODULES_ALL)) return {};
  std::vector<std::uint64_t> bases;
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes, size) / sizeof(HMODULE); ++i) {
    bases.push_back(reinterpret_cast<std::uintptr_t>(modules[i]));
  }
  return bases;
}

void ScanExtents(HANDLE process, const MemoryMap& map, ZqScannerHandle scanner, RegionFigures& figures) {
  ExtentRead read;
  for (const MemoryExtent& extent : map.extents) {
    if (extent.kind == RegionKind::ListedImage) continue;
    LONGLONG start = Now();
    const ExtentReadResult result = ReadExtent(process, extent, read);
    figures.readSeconds += Seconds(Now() - start);
    if (result != ExtentReadResult::Read) continue;
    ++figures.extentsRead;
    start = Now();
    for (const auto& piece : read.pieces) {
      figures.bytesRead += piece.size;
      dataScanModule.DataScanMemoryW(scanner, read.bytes.data() + piece.offset, static_cast<std::uint32_t>(piece.size),
                                     &CountReport, &figures.reports);
    }
    figures.engineSeconds += Seconds(Now() - start);
  }
}

RegionFigures WalkEveryProcess(const ScanContext& context, ZqScannerHandle scanner) {
  RegionFigures figures;
  const DeviceMap devices = DeviceMap::Current();
  ModuleListing listing(perfMonitorModule);
  for (std::uint32_t i = 0; i < context.processCount; ++i) {
    LONGLONG start = Now();
    if (!listing.Open(context.processIds[i])) continue;
    const std::vector<std::uint64_t> bases = ListedBases(listing.Process());
    figures.listSeconds += Seconds(Now() - start);
    start = Now();
    const MemoryMap map = WalkMemoryRegions(listing.Process(), bases, devices);
    figures.walkSeconds += Seconds(Now() - start);
    ++figures.processes;
    figures.capHits += map.counts.capHit ? 1 : 0;
    figures.queries += map.queries;
    Add(figures.counts, map.counts);
    ScanExtents(listing.Process(), map, scanner, figures);
  }
  return figures;
}

void PrintKinds(const RegionCounts& counts) {
  const char* names[] = {"listed image", "hidden image", "executable memory", "other"};
  for (std::size_t kind = 0; kind < counts.regions.size(); ++kind) {
    std::printf("  %-18s %7u regions %9.1f MB\n", names[kind], counts.regions[kind], Megabytes(counts.bytes[kind]));
  }
}

std::wstring Wide(const char* text) { return std::wstring(text, text + std::char_traits<char>::length(text)); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int victimCount = argc > 1 ? std::max(1, _wtoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, _wtoi(argv[2])) : 3;
  zqtest::TempFolder folder;
  ScanSettings settings;
  ScanContext context;
  std::wstring engineName;
  if (!OpenBenchEngine(settings, engineName)) return 1;
  const std::vector<std::wstring> libraries = VictimLibraries(folder, L"bench_shared_", zqtest::BinPath(L"clean.dll"));
  const std::wstring hidden = folder / L"hidden.dll";
  zqtest::CopyTo(zqtest::BinPath(L"marker_a.dll"), hidden);
  std::vector<std::unique_ptr<zqtest::Victim>> victims;
  for (int i = 0; i < victimCount; ++i) victims.push_back(std::make_unique<zqtest::Victim>(libraries));
  const std::wstring hex = Wide(ZQ_MARKER_A_HEX);
  victims.push_back(std::make_unique<zqtest::Victim>(std::vector<std::wstring>{L"--inject", hex}));
  victims.push_back(std::make_unique<zqtest::Victim>(std::vector<std::wstring>{L"--map-by-hand", hidden}));
  victims.push_back(std::make_unique<zqtest::Victim>(std::vector<std::wstring>{L"--unlink", hidden}));
  for (const auto& victim : victims) {
    if (!victim->Started()) {
      std::printf("error: victim did not start: %s\n", victim->StartOutput().c_str());
      return 1;
    }
  }
  ListProcessIds(context, perfMonitorModule);
  std::printf("engine            %ls\n", engineName.c_str());
  std::printf("victims           %d clean + 3 hiding code\n", victimCount);
  std::printf("processes         %u\n", context.processCount);

  for (int round = 1; round <= rounds; ++round) {
    LeaveAlone leaveAlone;
    LONGLONG start = Now();
    ScanProcesses(settings, context, {dataScanModule.DataScanMemoryW, perfMonitorModule, leaveAlone, nullptr});
    const double passSeconds = Seconds(Now() - start);
    const ModuleReads modules = ReadListedImages(context);
    const RegionFigures regions = WalkEveryProcess(context, settings.scanner);
    const double added = regions.walkSeconds + regions.readSeconds + regions.engineSeconds;

    std::printf("round %d\n", round);
    std::printf("  pass today       %.3f s (%u modules scanned)\n", passSeconds, context.coverage.modulesScanned);
    std::printf("  module reads     %.3f s (%llu images, %.1f MB, every listed module of every process)\n",
                modules.seconds, static_cast<unsigned long long>(modules.images), Megabytes(modules.bytes));
    std::printf("  loader bases     %.3f s (%u processes)\n", regions.listSeconds, regions.processes);
    std::printf("  region walk      %.3f s (%.1f ms per process, %llu queries)\n", regions.walkSeconds,
                regions.processes ? 1000.0 * regions.walkSeconds / regions.processes : 0.0,
                static_cast<unsigned long long>(regions.queries));
    std::printf("  extent reads     %.3f s (%llu extents, %.1f MB)\n", regions.readSeconds,
                static_cast<unsigned long long>(regions.extentsRead), Megabytes(regions.bytesRead));
    std::printf("  extent scans     %.3f s (%u reports)\n", regions.engineSeconds, regions.reports);
    std::printf("  walk+read+scan   %.3f s = %.1f%% of the pass today\n", added,
                passSeconds > 0 ? 100.0 * added / passSeconds : 0.0);
    std::printf("  cap hits         %u processes, %u extents, %.1f MB left out\n", regions.capHits,
                regions.counts.extentsOverCap, Megabytes(regions.counts.bytesOverCap));
    if (round == 1) PrintKinds(regions.counts);
  }
  victims.clear();
  dataScanModule.DataScanDelete(settings.scanner);
  return 0;
}
