// Single-thread throughput, load time, per-call cost and memory of our scan
// engine against Hyperscan and libyara on the same buffers of real PE images,
// in the same run, plus our engine as the 32-bit Windows build runs it under
// Wine.
//
//   engine_bench [--quick] [--mib N] [--reps N] [--only 1000|10000|50000|near|hostile]
//                [--cap SECONDS] [--case TEXT]
//                [--no-i686] [--export DIR]
//
// The hostile part scans crafted data (1, 4 and 16 MiB) with sets made to
// stall a matcher, and prints throughput, the time ratio from one size to
// the next (4x the data should take about 4x the time) and the heap a scan
// holds. A size that would take an engine more than 5 s (judged from a
// smaller one, as if the time were quadratic) is skipped for that engine.
//
// --export writes the corpus (corpus.bin) and each set (<label>-<count>.ndb)
// into DIR for engine_timing, profilers and zqsig, and measures nothing.
//
// Each repetition scans the whole corpus once with each engine, in rotating
// order; the tables show medians. YARA scans with default flags (no fast
// mode) through one reused YR_SCANNER and reports each matching rule once per
// buffer; Hyperscan scans in block mode with one reused scratch space, each
// pattern flagged to report once per buffer; our engine reports each
// signature once per buffer. Signatures Hyperscan cannot express (a PE-image
// condition, a start offset) are left out of its database and counted; its
// hits are compared with ours on the signatures it has.
//
// The 32-bit figures come from engine_timing.exe of the Windows build tree
// (build/windows), run through that tree's wine-run on a copy of the corpus
// and the set written to a temporary folder.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_sets.h"
#include "clamscan_peer.h"
#include "hostile_sets.h"
#include "Prefilter.h"
#include "hyperscan_peer.h"
#include "yara_peer.h"
#include "zqengine.h"

#ifndef ZQ_WINDOWS_BUILD_DIR
#define ZQ_WINDOWS_BUILD_DIR ""
#endif

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  std::size_t corpusMiB = 256;
  int repetitions = 5;       // corpus scans per engine
  int buildRepetitions = 3;  // compiles and loads per engine
  std::vector<std::size_t> randomCounts{1000, 10000, 50000};
  std::size_t nearMissCount = 10000;
  bool nearMiss = true;
  bool i686 = true;
  std::string exportFolder;  // write the corpus and the sets there, measure nothing
  bool hostile = true;
};

// Longest a hostile scan may take (--cap), and the cases run (--case: those
// whose label holds the text).
double hostileCapSeconds = 5.0;
std::string hostileFilter;

// One engine's figures for one set; negative: not measured.
struct EngineRow {
  double mbps = -1, loadMs = -1, compileMs = -1, usPer4k = -1, heldMiB = -1, peakMiB = -1;
  long hits = -1;
};

struct SetResult {
  std::string label;
  std::size_t signatures = 0;
  EngineRow ours, hyperscan, yara, i686;
  std::size_t hyperscanExcluded = 0;
  long oursHitsOnHyperscanSet = 0;  // our reports of the signatures Hyperscan has
  std::string i686Note;
};

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Bytes held by malloc, mmapped blocks included: the memory a structure
// costs, independent of what the allocator keeps cached for later.
double HeapMiB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long ReadVmHwmKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Peak resident memory that `build` adds, measured in a forked child whose
// high-water mark is reset first (so the corpus and earlier builds do not
// count); -1 where the kernel cannot reset it.
double PeakBuildMiB(const std::function<void()>& build) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    long peak = -1;
    malloc_trim(0);  // memory freed by earlier builds would be reused without counting
    if (std::ofstream("/proc/self/clear_refs") << "5") {
      const long before = ReadVmHwmKiB();
      build();
      peak = ReadVmHwmKiB() - before;
    }
    (void)!write(fds[1], &peak, sizeof peak);
    _exit(0);
  }
  close(fds[1]);
  long peak = -1;
  if (child < 0 || read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return peak < 0 ? -1 : static_cast<double>(peak) / 1024.0;
}

// Our compile and load, `times` times each; medians into `row`. Keeps the
// last database.
std::shared_ptr<const zq::Database> BuildOurs(const zqbench::SignatureSet& set, int times, EngineRow& row) {
  std::vector<double> compileMs, loadMs;
  std::shared_ptr<const zq::Database> database;
  for (int i = 0; i < times; ++i) {
    database.reset();
    std::vector<std::uint8_t> library;
    zq::CompileError compileError;
    auto start = Clock::now();
    std::vector<zq::SignatureSource> sources{{"bench.ndb", set.ndb}};
    if (!set.ldb.empty()) sources.push_back({"bench.ldb", set.ldb});
    if (!zq::CompileSignatures(sources, zq::CompileOptions{.lengthRule = false}, library, compileError)) {
      std::fprintf(stderr, "our compiler refused the set: %s\n", compileError.ToString().c_str());
      return nullptr;
    }
    compileMs.push_back(MsSince(start));
    const double heapBefore = HeapMiB();
    start = Clock::now();
    std::string loadError;
    database = zq::LoadDatabase(library, &loadError);
    loadMs.push_back(MsSince(start));
    row.heldMiB = HeapMiB() - heapBefore;
    if (database == nullptr) {
      std::fprintf(stderr, "our loader refused the library: %s\n", loadError.c_str());
      return nullptr;
    }
  }
  row.compileMs = Median(compileMs);
  row.loadMs = Median(loadMs);
  row.peakMiB = PeakBuildMiB([&] {
    std::vector<std::uint8_t> library;
    zq::CompileError compileError;
    if (zq::CompileSignatures({{"bench.ndb", set.ndb}}, {}, library, compileError)) zq::LoadDatabase(library);
  });
  return database;
}

zqtest::YaraRules BuildYara(const zqbench::SignatureSet& set, int times, EngineRow& row) {
  std::vector<double> compileMs;
  zqtest::YaraRules rules;
  for (int i = 0; i < times; ++i) {
    rules.reset();
    const double heapBefore = HeapMiB();
    const auto start = Clock::now();
    std::string yaraError;
    rules = zqtest::CompileYaraRules(set.yara, yaraError);
    compileMs.push_back(MsSince(start));
    row.heldMiB = HeapMiB() - heapBefore;
    if (rules == nullptr) {
      std::fprintf(stderr, "YARA refused the set: %s\n", yaraError.c_str());
      return nullptr;
    }
  }
  row.compileMs = Median(compileMs);
  row.peakMiB = PeakBuildMiB([&] {
    std::string yaraError;
    zqtest::CompileYaraRules(set.yara, yaraError);
  });
  return rules;
}

std::unique_ptr<zqbench::HyperscanPeer> BuildHyperscan(const zqbench::SignatureSet& set, int times, EngineRow& row) {
  std::vector<double> compileMs;
  std::unique_ptr<zqbench::HyperscanPeer> peer;
  for (int i = 0; i < times; ++i) {
    peer.reset();
    const double heapBefore = HeapMiB();
    const auto start = Clock::now();
    peer = std::make_unique<zqbench::HyperscanPeer>(set.signatures);
    compileMs.push_back(MsSince(start));
    row.heldMiB = HeapMiB() - heapBefore;
    if (!peer->ok()) {
      std::fprintf(stderr, "Hyperscan refused the set: %s\n", peer->error().c_str());
      return nullptr;
    }
  }
  row.compileMs = Median(compileMs);
  row.peakMiB = PeakBuildMiB([&] { zqbench::HyperscanPeer again(set.signatures); });
  return peer;
}

// Seconds for one pass over the corpus, and (separately timed) microseconds
// per call on 4 KiB pieces of its first 16 MiB.
struct Pass {
  double seconds = 0, usPer4k = 0;
  long hits = 0;
};

// `wholePassDone` runs between the two.
Pass TimePass(const zqbench::Corpus& corpus, const std::function<long(std::span<const std::uint8_t>)>& scan,
              const std::function<void()>& wholePassDone) {
  Pass pass;
  auto start = Clock::now();
  for (const auto& buffer : corpus.buffers) pass.hits += scan(buffer);
  pass.seconds = MsSince(start) / 1000.0;
  wholePassDone();
  std::size_t calls = 0;
  start = Clock::now();
  for (const auto& buffer : corpus.buffers)
    for (std::size_t at = 0; at + 4096 <= buffer.size() && calls < 4096; at += 4096, ++calls)
      scan(std::span(buffer).subspan(at, 4096));
  pass.usPer4k = calls ? MsSince(start) * 1000.0 / static_cast<double>(calls) : 0;
  return pass;
}

void Summarise(const std::vector<Pass>& passes, double megabytes, EngineRow& row) {
  std::vector<double> seconds, us;
  for (const Pass& pass : passes) {
    seconds.push_back(pass.seconds);
    us.push_back(pass.usPer4k);
  }
  row.mbps = megabytes / Median(seconds);
  row.usPer4k = Median(us);
  row.hits = passes.empty() ? -1 : passes.back().hits;
}

bool MeasureNative(const zqbench::Corpus& corpus, const zqbench::SignatureSet& set, const Options& options,
                   SetResult& result) {
  const auto database = BuildOurs(set, options.buildRepetitions, result.ours);
  const auto rules = BuildYara(set, options.buildRepetitions, result.yara);
  const auto hyperscan = BuildHyperscan(set, options.buildRepetitions, result.hyperscan);
  if (database == nullptr || rules == nullptr || hyperscan == nullptr) return false;
  result.hyperscanExcluded = hyperscan->excludedCount();

  std::unordered_map<std::string, bool> inHyperscan;
  for (std::size_t i = 0; i < set.signatures.size(); ++i)
    inHyperscan[set.signatures[i].name] = hyperscan->included()[i];
  zq::Scanner ours(database);
  zqtest::YaraScanner yara(rules.get());
  long oursOnHyperscan = 0;
  auto scanOurs = [&](std::span<const std::uint8_t> buffer) {
    return static_cast<long>(ours.Scan(
        buffer, [&](std::string_view name) { oursOnHyperscan += inHyperscan.find(std::string(name))->second; }));
  };
  auto scanYara = [&](std::span<const std::uint8_t> buffer) {
    long n = 0;
    yara.Scan(buffer, [&](std::string_view) { ++n; });
    return n;
  };
  auto scanHyperscan = [&](std::span<const std::uint8_t> buffer) { return hyperscan->Scan(buffer); };

  const std::function<long(std::span<const std::uint8_t>)> engines[3] = {scanOurs, scanHyperscan, scanYara};
  std::vector<Pass> passes[3];
  for (int rep = 0; rep < options.repetitions; ++rep) {
    for (int k = 0; k < 3; ++k) {
      const int engine = (rep + k) % 3;
      oursOnHyperscan = 0;
      passes[engine].push_back(TimePass(corpus, engines[engine], [&] {
        if (engine == 0) result.oursHitsOnHyperscanSet = oursOnHyperscan;
      }));
    }
  }
  const double megabytes = static_cast<double>(corpus.totalBytes) / 1e6;
  Summarise(passes[0], megabytes, result.ours);
  Summarise(passes[1], megabytes, result.hyperscan);
  Summarise(passes[2], megabytes, result.yara);
  return true;
}

// A scratch folder removed with everything in it when the owner goes.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "engine_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool WriteCorpus(const zqbench::Corpus& corpus, const fs::path& path) {
  std::ofstream file(path, std::ios::binary);
  for (const auto& buffer : corpus.buffers) {
    const auto size = static_cast<std::uint32_t>(buffer.size());
    const char length[4] = {static_cast<char>(size), static_cast<char>(size >> 8), static_cast<char>(size >> 16),
                            static_cast<char>(size >> 24)};
    file.write(length, 4);
    file.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
  }
  return static_cast<bool>(file);
}

// Runs one engine_timing (command: the program, quoted, and what runs it)
// on the set; fills `row` and returns "" or says why it could not.
std::string RunTiming(const std::string& command, const fs::path& corpusFile, const fs::path& ndb, int repetitions,
                      EngineRow& row, std::string& kernels) {
  const std::string line =
      command + " '" + corpusFile.string() + "' '" + ndb.string() + "' " + std::to_string(repetitions) + " 2>&1";
  std::fflush(stdout);
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return "cannot start it";
  std::string output;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  const int status = pclose(pipe);
  const auto at = output.find("mbps=");
  if (status != 0 || at == std::string::npos ||
      std::sscanf(output.c_str() + at, "mbps=%lf load_ms=%lf us_per_4k=%lf hits=%ld", &row.mbps, &row.loadMs,
                  &row.usPer4k, &row.hits) != 4) {
    row = {};
    return "engine_timing failed: " + output.substr(0, 200);
  }
  if (const auto named = output.find("prefilter="); named != std::string::npos)
    kernels = output.substr(named + 10, output.find_first_of(" \r\n", named) - named - 10);
  return "";
}

// Runs engine_timing.exe under Wine on the set, then the native
// engine_timing beside this program: the 32-bit figure is compared with
// the native one of the same tool, which scans the corpus pass after pass
// as this program does not (it takes turns with the other engines, whose
// tables push ours out of the cache). Fills result.i686 and a note.
void MeasureI686(const fs::path& corpusFile, const fs::path& folder, const zqbench::SignatureSet& set,
                 const Options& options, SetResult& result) {
  const fs::path build = ZQ_WINDOWS_BUILD_DIR;
  const fs::path program = build / "bin" / "engine_timing.exe";
  const fs::path wineRun = build / "wine-run";
  if (!fs::exists(program) || !fs::exists(wineRun)) {
    result.i686Note = "not built: cmake --build --preset windows --target engine_timing";
    return;
  }
  const fs::path ndb = folder / "set.ndb";
  std::ofstream(ndb, std::ios::binary) << set.ndb;
  std::string kernels;
  result.i686Note = RunTiming("'" + wineRun.string() + "' '" + program.string() + "'", corpusFile, ndb,
                              options.repetitions, result.i686, kernels);
  if (!result.i686Note.empty()) return;
  result.i686Note = "prefilter " + kernels;
  std::error_code error;
  const fs::path native = fs::read_symlink("/proc/self/exe", error).parent_path() / "engine_timing";
  EngineRow nativeRow;
  std::string nativeKernels;
  if (error || !fs::exists(native) ||
      !RunTiming("'" + native.string() + "'", corpusFile, ndb, options.repetitions, nativeRow, nativeKernels).empty() ||
      nativeRow.mbps <= 0)
    return;
  char ratio[96];
  std::snprintf(ratio, sizeof ratio, "; native engine_timing %.0f MB/s, i686 %.2f of it", nativeRow.mbps,
                result.i686.mbps / nativeRow.mbps);
  result.i686Note += ratio;
}

bool ExportSets(const zqbench::Corpus& corpus, const std::vector<zqbench::SignatureSet>& sets, const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  bool ok = WriteCorpus(corpus, folder / "corpus.bin");
  for (const auto& set : sets) {
    std::string name = set.label + "-" + std::to_string(set.signatures.size()) + ".ndb";
    std::replace(name.begin(), name.end(), ' ', '-');
    ok = static_cast<bool>(std::ofstream(folder / name, std::ios::binary) << set.ndb) && ok;
  }
  std::printf("%s in %s\n", ok ? "written" : "FAILED writing", folder.c_str());
  return ok;
}

std::string Figure(double value, const char* format) {
  if (value < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void PrintEngine(const char* name, const EngineRow& row, const EngineRow& ours, const std::string& note) {
  std::printf("  %-10s %9s %8s %9s %9s %8s %8s %8s %7s  %s\n", name, Figure(row.mbps, "%.1f").c_str(),
              Figure(row.mbps > 0 && ours.mbps > 0 ? ours.mbps / row.mbps : -1, "%.2fx").c_str(),
              Figure(row.loadMs, "%.1f").c_str(), Figure(row.compileMs, "%.1f").c_str(),
              Figure(row.usPer4k, "%.2f").c_str(), Figure(row.heldMiB, "%.1f").c_str(),
              Figure(row.peakMiB, "%.1f").c_str(), row.hits < 0 ? "-" : std::to_string(row.hits).c_str(), note.c_str());
}

void PrintResult(const SetResult& r) {
  std::printf("%s, %zu signatures\n", r.label.c_str(), r.signatures);
  std::printf("  %-10s %9s %8s %9s %9s %8s %8s %8s %7s\n", "engine", "MB/s", "ours/x", "load ms", "comp ms", "us/4KiB",
              "held MiB", "peak MiB", "hits");
  PrintEngine("ours", r.ours, r.ours, "");
  std::string hyperscanNote = std::to_string(r.hyperscanExcluded) + " inexpressible; ours on the rest " +
                              std::to_string(r.oursHitsOnHyperscanSet);
  if (r.hyperscan.hits != r.oursHitsOnHyperscanSet) hyperscanNote += "  (hits differ!)";
  PrintEngine("hyperscan", r.hyperscan, r.ours, hyperscanNote);
  PrintEngine("yara", r.yara, r.ours, r.yara.hits == r.ours.hits ? "" : "(hits differ!)");
  std::string i686Note = r.i686Note;
  if (r.i686.hits >= 0 && r.i686.hits != r.ours.hits) i686Note += "(hits differ!)";
  PrintEngine("ours i686", r.i686, r.ours, i686Note);
  std::printf("\n");
  std::fflush(stdout);
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.corpusMiB = 32;
      options.repetitions = 3;
      options.buildRepetitions = 1;
    } else if (arg == "--mib" && i + 1 < argc) {
      options.corpusMiB = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--reps" && i + 1 < argc) {
      options.repetitions = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--export" && i + 1 < argc) {
      options.exportFolder = argv[++i];
    } else if (arg == "--cap" && i + 1 < argc) {
      hostileCapSeconds = std::max(1.0, std::atof(argv[++i]));
    } else if (arg == "--case" && i + 1 < argc) {
      hostileFilter = argv[++i];
    } else if (arg == "--no-i686") {
      options.i686 = false;
    } else if (arg == "--only" && i + 1 < argc) {
      const std::string which = argv[++i];
      options.nearMiss = which == "near";
      options.hostile = which == "hostile";
      options.randomCounts.clear();
      if (!options.nearMiss && !options.hostile)
        options.randomCounts.push_back(std::strtoul(which.c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--mib N] [--reps N] [--only N|near|hostile] [--cap S] [--case TEXT]\n"
                   "       [--no-i686] [--export DIR]\n",
                   argv[0]);
      return false;
    }
  }
  return options.corpusMiB > 0 && std::all_of(options.randomCounts.begin(), options.randomCounts.end(),
                                              [](std::size_t count) { return count >= 10; });
}

// One engine on one hostile case: seconds per size (negative: skipped).
struct HostileTimes {
  std::vector<double> seconds;
  std::vector<double> scanKiB;
  std::vector<std::size_t> reports;
};

constexpr std::size_t kTimedOut = SIZE_MAX;  // a scan that gave up

// A size is skipped when the last one measured, scaled as if the time grew
// with the square of the size, says it would take more than the cap.
bool LooksTooSlow(double lastSeconds, std::size_t lastSize, std::size_t size) {
  const double scale = static_cast<double>(size) / static_cast<double>(lastSize);
  return lastSeconds * scale * scale > hostileCapSeconds;
}

template <typename MakeScanFn>
HostileTimes TimeHostile(const std::vector<std::vector<std::uint8_t>>& data, int repetitions, MakeScanFn&& makeScan) {
  HostileTimes times;
  // A first look at 64 KiB, so that a quadratic engine is never started on megabytes.
  const std::vector<std::uint8_t> probe(data[0].begin(),
                                        data[0].begin() + std::min<std::size_t>(65536, data[0].size()));
  double lastSeconds = 0;
  std::size_t lastSize = probe.size();
  {
    auto scan = makeScan();
    const auto start = Clock::now();
    if (scan(probe) == kTimedOut)
      lastSeconds = hostileCapSeconds * 1e6;
    else
      lastSeconds = MsSince(start) / 1000.0;
  }
  bool skip = false;
  for (const auto& buffer : data) {
    skip = skip || LooksTooSlow(lastSeconds, lastSize, buffer.size());
    if (skip) {
      times.seconds.push_back(-1);
      times.scanKiB.push_back(-1);
      times.reports.push_back(0);
      continue;
    }
    // Heap held by a fresh scanner after one scan of this buffer.
    const double heapBefore = HeapMiB();
    auto scan = makeScan();
    std::vector<double> seconds;
    std::size_t reports = 0;
    for (int rep = 0; rep < repetitions; ++rep) {
      const auto start = Clock::now();
      reports = scan(buffer);
      seconds.push_back(reports == kTimedOut ? hostileCapSeconds * 1e6 : MsSince(start) / 1000.0);
      if (rep == 0) times.scanKiB.push_back((HeapMiB() - heapBefore) * 1024.0);
      if (seconds.back() > hostileCapSeconds) break;
    }
    times.seconds.push_back(Median(seconds));
    times.reports.push_back(reports);
    lastSeconds = times.seconds.back();
    lastSize = buffer.size();
    if (reports == kTimedOut) {
      times.seconds.back() = -1;
      skip = true;
    }
  }
  return times;
}

HostileTimes Unmeasured(std::size_t sizes) {
  return {std::vector<double>(sizes, -1), std::vector<double>(sizes, -1), std::vector<std::size_t>(sizes, 0)};
}

// clamscan once per size (it is a process per scan, timed from outside);
// sizes past the cap, judged as for the others, are skipped.
HostileTimes TimeClamscan(const zqbench::SignatureSet& set, const std::vector<std::vector<std::uint8_t>>& data) {
  zqbench::ClamscanPeer clamscan(set.ndb, set.ldb);
  if (!clamscan.ok()) {
    std::fprintf(stderr, "clamscan refused %s: %.100s\n", set.label.c_str(), clamscan.why().c_str());
    return Unmeasured(data.size());
  }
  HostileTimes times = Unmeasured(data.size());
  double lastSeconds = 0;
  std::size_t lastSize = 1;
  for (std::size_t k = 0; k < data.size(); ++k) {
    if (k > 0 && LooksTooSlow(lastSeconds, lastSize, data[k].size())) break;
    const auto result = clamscan.Scan(data[k]);
    if (!result) break;
    times.seconds[k] = lastSeconds = std::max(result->seconds, 1e-4);
    times.reports[k] = result->detections;
    lastSize = data[k].size();
  }
  return times;
}

void PrintHostileRow(const std::string& label, std::size_t signatures, std::size_t mib, std::size_t k,
                     const HostileTimes& ours, const HostileTimes& yara, const HostileTimes& clam) {
  auto rate = [&](const HostileTimes& t) {
    return t.seconds[k] < 0 ? std::string("skipped") : std::to_string(static_cast<long>(mib * 1.048576 / t.seconds[k]));
  };
  auto ratio = [&](const HostileTimes& t) {
    if (k == 0 || t.seconds[k] < 0 || t.seconds[k - 1] <= 0) return std::string("-");
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", t.seconds[k] / t.seconds[k - 1]);
    return std::string(text);
  };
  auto kib = [&](const HostileTimes& t) {
    if (t.seconds[k] < 0 || t.scanKiB[k] < 0) return std::string("-");  // clamscan's is not measured
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", t.scanKiB[k]);
    return std::string(text);
  };
  // A scan that gave up has no count of reports.
  auto reports = [&](const HostileTimes& t) {
    return t.reports[k] == kTimedOut ? std::string("timeout") : std::to_string(t.reports[k]);
  };
  // Ours against clamscan's time on the same data: above 1, ours is faster.
  auto versus = [&](const HostileTimes& t) {
    if (t.seconds[k] <= 0 || ours.seconds[k] <= 0) return std::string("-");
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", t.seconds[k] / ours.seconds[k]);
    return std::string(text);
  };
  std::printf("%-14s %5zu %4zu %10s %10s %10s %8s %9s %9s %10s %10s %5s %7s %5s\n", label.c_str(), signatures, mib,
              rate(ours).c_str(), rate(yara).c_str(), rate(clam).c_str(), versus(clam).c_str(), ratio(ours).c_str(),
              ratio(yara).c_str(), kib(ours).c_str(), kib(yara).c_str(), reports(ours).c_str(), reports(yara).c_str(),
              reports(clam).c_str());
  std::fflush(stdout);
}

bool RunHostile(const Options& options) {
  const std::vector<std::size_t> sizesMiB = {1, 4, 16};
  const int repetitions = std::max(1, std::min(options.repetitions, 3));
  std::printf(
      "\nhostile sets: crafted data of 1, 4 and 16 MiB; medians of %d scans; x4: time against the previous size\n"
      "(4x the data), scan KiB: heap a new scanner holds after its first scan\n\n",
      repetitions);
  std::printf("%-14s %5s %4s %10s %10s %10s %8s %9s %9s %10s %10s %5s %7s %5s\n", "case", "sigs", "MiB", "our MB/s",
              "YARA MB/s", "clam MB/s", "ours/cl", "our x4", "YARA x4", "our KiB", "YARA KiB", "ours", "YARA", "clam");
  bool ok = true;
  for (const auto& hostile : zqbench::HostileCases()) {
    if (hostile.label.find(hostileFilter) == std::string::npos) continue;
    EngineRow ourRow, yaraRow;
    const auto database = BuildOurs(hostile.set, 1, ourRow);
    const auto rules = hostile.set.yara.empty() ? nullptr : BuildYara(hostile.set, 1, yaraRow);
    if (database == nullptr || (rules == nullptr && !hostile.set.yara.empty())) {
      ok = false;
      continue;
    }
    std::vector<std::vector<std::uint8_t>> data;
    for (std::size_t mib : sizesMiB) data.push_back(zqbench::HostileData(hostile, mib << 20));
    const HostileTimes ours = TimeHostile(data, repetitions, [&] {
      return [scanner = std::make_shared<zq::Scanner>(database)](const std::vector<std::uint8_t>& buffer) {
        return scanner->Scan(buffer, [](std::string_view) {});
      };
    });
    const HostileTimes yara = rules == nullptr ? Unmeasured(data.size()) : TimeHostile(data, repetitions, [&] {
      auto scanner = std::make_shared<zqtest::YaraScanner>(rules.get());
      scanner->SetTimeout(static_cast<int>(hostileCapSeconds) * 2);
      return [scanner](const std::vector<std::uint8_t>& buffer) {
        std::size_t n = 0;
        return scanner->Scan(buffer, [&](std::string_view) { ++n; }) ? n : kTimedOut;
      };
    });
    const HostileTimes clam = TimeClamscan(hostile.set, data);
    for (std::size_t k = 0; k < sizesMiB.size(); ++k)
      PrintHostileRow(hostile.label, hostile.set.signatures.size(), sizesMiB[k], k, ours, yara, clam);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  if (options.hostile && options.randomCounts.empty() && !options.nearMiss) {
    zqtest::YaraLibrary yaraLibrary;
    return yaraLibrary.ok() && RunHostile(options) ? 0 : 1;
  }
  const auto corpus = zqbench::BuildCorpus(options.corpusMiB << 20);
  if (corpus.buffers.empty()) {
    std::fprintf(stderr, "no PE images found (set ZQ_PE_DIR)\n");
    return 1;
  }
  zqtest::YaraLibrary yaraLibrary;
  if (!yaraLibrary.ok()) return 1;
  std::printf(
      "corpus: %zu buffers, %.1f MiB of PE images; medians of %d scans and %d builds; single thread\n"
      "YARA: default scan flags, one reused scanner; Hyperscan: block mode, one scratch; our prefilter: %s\n\n",
      corpus.buffers.size(), static_cast<double>(corpus.totalBytes) / (1 << 20), options.repetitions,
      options.buildRepetitions, zq::detail::BestPrefilterKernels().name);

  std::vector<zqbench::SignatureSet> sets;
  for (std::size_t count : options.randomCounts) sets.push_back(zqbench::RandomSet(corpus, count, 1000 + count));
  if (options.nearMiss) sets.push_back(zqbench::NearMissCodeSet(corpus, options.nearMissCount, 77));
  TempFolder folder;
  const fs::path corpusFile = folder.path() / "corpus.bin";
  const bool i686 =
      options.i686 && options.exportFolder.empty() && !folder.path().empty() && WriteCorpus(corpus, corpusFile);
  if (!options.exportFolder.empty()) return ExportSets(corpus, sets, options.exportFolder) ? 0 : 1;
  bool ok = true;
  for (const auto& set : sets) {
    SetResult result;
    result.label = set.label;
    result.signatures = set.signatures.size();
    if (!MeasureNative(corpus, set, options, result)) {
      ok = false;
      continue;
    }
    if (i686)
      MeasureI686(corpusFile, folder.path(), set, options, result);
    else
      result.i686Note = "skipped";
    PrintResult(result);
  }
  std::printf(
      "ours/x: our native MB/s over this engine's. load ms: library bytes to a scannable database (ours);\n"
      "comp ms: source to a database (Hyperscan, YARA) or to library bytes (ours). us/4KiB: one call on a\n"
      "4 KiB piece. held MiB: heap held by the database (and scratch); peak MiB: resident memory a compile\n"
      "and load adds at its peak. hits: (buffer, signature) reports in one pass over the corpus.\n");
  if (options.hostile) ok = RunHostile(options) && ok;
  return ok ? 0 : 1;
}
