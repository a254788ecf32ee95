// Single-thread throughput, load time and memory of our scan engine against
// libyara on the same buffers of real PE images, in the same run.
//
//   engine_bench [--quick] [--mib N] [--reps N] [--only 1000|10000|50000|near|hostile]
//
// The hostile part scans crafted data (1, 4 and 16 MiB) with sets made to
// stall a matcher, and prints throughput, the time ratio from one size to
// the next (4x the data should take about 4x the time) and the heap a scan
// holds. A size that would take an engine more than 5 s (judged from a
// smaller one, as if the time were quadratic) is skipped for that engine.
//
// Each repetition scans the whole corpus once with each engine, the two in
// alternating order; the table shows medians. YARA scans with default flags
// (no fast mode) through one reused YR_SCANNER, and reports each matching
// rule once per buffer, as our engine reports each signature once per buffer.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_sets.h"
#include "hostile_sets.h"
#include "yara_peer.h"
#include "zqengine.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t corpusMiB = 256;
  int repetitions = 5;       // corpus scans per engine
  int buildRepetitions = 3;  // compiles and loads per engine
  std::vector<std::size_t> randomCounts{1000, 10000, 50000};
  std::size_t nearMissCount = 10000;
  bool nearMiss = true;
  bool hostile = true;
};

struct Row {
  std::string set;
  std::size_t signatures = 0;
  double oursMBps = 0, yaraMBps = 0;
  double oursCompileMs = 0, oursLoadMs = 0, yaraCompileMs = 0;
  double oursHeapMiB = 0, yaraHeapMiB = 0;
  std::size_t oursReports = 0, yaraReports = 0;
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

template <typename ScanFn>
double ScanCorpusSeconds(const zqbench::Corpus& corpus, std::size_t& reports, ScanFn&& scan) {
  reports = 0;
  const auto start = Clock::now();
  for (const auto& buffer : corpus.buffers) reports += scan(buffer);
  return MsSince(start) / 1000.0;
}

// Our compile and load, `times` times each; medians into `row`. Keeps the
// last database.
std::shared_ptr<const zq::Database> CompileAndLoadOurs(const zqbench::SignatureSet& set, int times, Row& row) {
  std::vector<double> compileMs, loadMs;
  std::shared_ptr<const zq::Database> database;
  for (int i = 0; i < times; ++i) {
    database.reset();
    std::vector<std::uint8_t> library;
    zq::CompileError compileError;
    auto start = Clock::now();
    if (!zq::CompileSignatures({{"bench.ndb", set.ndb}}, zq::CompileOptions{.lengthRule = false}, library,
                               compileError)) {
      std::fprintf(stderr, "our compiler refused the set: %s\n", compileError.ToString().c_str());
      return nullptr;
    }
    compileMs.push_back(MsSince(start));
    const double heapBefore = HeapMiB();
    start = Clock::now();
    std::string loadError;
    database = zq::LoadDatabase(library, &loadError);
    loadMs.push_back(MsSince(start));
    row.oursHeapMiB = HeapMiB() - heapBefore;
    if (database == nullptr) {
      std::fprintf(stderr, "our loader refused the library: %s\n", loadError.c_str());
      return nullptr;
    }
  }
  row.oursCompileMs = Median(compileMs);
  row.oursLoadMs = Median(loadMs);
  return database;
}

zqtest::YaraRules CompileYara(const zqbench::SignatureSet& set, int times, Row& row) {
  std::vector<double> compileMs;
  zqtest::YaraRules rules;
  for (int i = 0; i < times; ++i) {
    rules.reset();
    const double heapBefore = HeapMiB();
    const auto start = Clock::now();
    std::string yaraError;
    rules = zqtest::CompileYaraRules(set.yara, yaraError);
    compileMs.push_back(MsSince(start));
    row.yaraHeapMiB = HeapMiB() - heapBefore;
    if (rules == nullptr) {
      std::fprintf(stderr, "YARA refused the set: %s\n", yaraError.c_str());
      return nullptr;
    }
  }
  row.yaraCompileMs = Median(compileMs);
  return rules;
}

bool Measure(const zqbench::Corpus& corpus, const zqbench::SignatureSet& set, const Options& options, Row& row) {
  row.set = set.label;
  row.signatures = set.signatures.size();
  const auto database = CompileAndLoadOurs(set, options.buildRepetitions, row);
  const auto rules = CompileYara(set, options.buildRepetitions, row);
  if (database == nullptr || rules == nullptr) return false;
  zq::Scanner ours(database);
  zqtest::YaraScanner yara(rules.get());

  auto scanOurs = [&](const std::vector<std::uint8_t>& buffer) { return ours.Scan(buffer, [](std::string_view) {}); };
  auto scanYara = [&](const std::vector<std::uint8_t>& buffer) {
    std::size_t n = 0;
    yara.Scan(buffer, [&](std::string_view) { ++n; });
    return n;
  };
  std::vector<double> oursSeconds, yaraSeconds;
  for (int rep = 0; rep < options.repetitions; ++rep) {
    if (rep % 2 == 0) {
      oursSeconds.push_back(ScanCorpusSeconds(corpus, row.oursReports, scanOurs));
      yaraSeconds.push_back(ScanCorpusSeconds(corpus, row.yaraReports, scanYara));
    } else {
      yaraSeconds.push_back(ScanCorpusSeconds(corpus, row.yaraReports, scanYara));
      oursSeconds.push_back(ScanCorpusSeconds(corpus, row.oursReports, scanOurs));
    }
  }
  const double megabytes = static_cast<double>(corpus.totalBytes) / 1e6;
  row.oursMBps = megabytes / Median(oursSeconds);
  row.yaraMBps = megabytes / Median(yaraSeconds);
  return true;
}

void PrintRow(const Row& row) {
  std::printf("%-15s %7zu %9.1f %9.1f %6.2fx %9.1f %8.1f %10.1f %8.1f %8.1f %9zu %9zu%s\n", row.set.c_str(),
              row.signatures, row.oursMBps, row.yaraMBps, row.oursMBps / row.yaraMBps, row.oursLoadMs,
              row.oursCompileMs, row.yaraCompileMs, row.oursHeapMiB, row.yaraHeapMiB, row.oursReports, row.yaraReports,
              row.oursReports == row.yaraReports ? "" : "  (reports differ!)");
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
    } else if (arg == "--only" && i + 1 < argc) {
      const std::string which = argv[++i];
      options.nearMiss = which == "near";
      options.hostile = which == "hostile";
      options.randomCounts.clear();
      if (!options.nearMiss && !options.hostile)
        options.randomCounts.push_back(std::strtoul(which.c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--mib N] [--reps N] [--only N|near|hostile]\n", argv[0]);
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

constexpr double kHostileCapSeconds = 5.0;
constexpr std::size_t kTimedOut = SIZE_MAX;  // a scan that gave up

// A size is skipped when the last one measured, scaled as if the time grew
// with the square of the size, says it would take more than the cap.
bool LooksTooSlow(double lastSeconds, std::size_t lastSize, std::size_t size) {
  const double scale = static_cast<double>(size) / static_cast<double>(lastSize);
  return lastSeconds * scale * scale > kHostileCapSeconds;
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
      lastSeconds = kHostileCapSeconds * 1e6;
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
      seconds.push_back(reports == kTimedOut ? kHostileCapSeconds * 1e6 : MsSince(start) / 1000.0);
      if (rep == 0) times.scanKiB.push_back((HeapMiB() - heapBefore) * 1024.0);
      if (seconds.back() > kHostileCapSeconds) break;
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

void PrintHostileRow(const std::string& label, std::size_t signatures, std::size_t mib, std::size_t k,
                     const HostileTimes& ours, const HostileTimes& yara) {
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
    if (t.seconds[k] < 0) return std::string("-");
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", t.scanKiB[k]);
    return std::string(text);
  };
  std::printf("%-14s %5zu %4zu %10s %10s %9s %9s %10s %10s %5zu %5zu\n", label.c_str(), signatures, mib,
              rate(ours).c_str(), rate(yara).c_str(), ratio(ours).c_str(), ratio(yara).c_str(), kib(ours).c_str(),
              kib(yara).c_str(), ours.reports[k], yara.reports[k]);
  std::fflush(stdout);
}

bool RunHostile(const Options& options) {
  const std::vector<std::size_t> sizesMiB = {1, 4, 16};
  const int repetitions = std::max(1, std::min(options.repetitions, 3));
  std::printf(
      "\nhostile sets: crafted data of 1, 4 and 16 MiB; medians of %d scans; x4: time against the previous size\n"
      "(4x the data), scan KiB: heap a new scanner holds after its first scan\n\n",
      repetitions);
  std::printf("%-14s %5s %4s %10s %10s %9s %9s %10s %10s %5s %5s\n", "case", "sigs", "MiB", "our MB/s", "YARA MB/s",
              "our x4", "YARA x4", "our KiB", "YARA KiB", "ours", "YARA");
  bool ok = true;
  for (const auto& hostile : zqbench::HostileCases()) {
    Row row;
    const auto database = CompileAndLoadOurs(hostile.set, 1, row);
    const auto rules = CompileYara(hostile.set, 1, row);
    if (database == nullptr || rules == nullptr) {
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
    const HostileTimes yara = TimeHostile(data, repetitions, [&] {
      auto scanner = std::make_shared<zqtest::YaraScanner>(rules.get());
      scanner->SetTimeout(static_cast<int>(kHostileCapSeconds) * 2);
      return [scanner](const std::vector<std::uint8_t>& buffer) {
        std::size_t n = 0;
        return scanner->Scan(buffer, [&](std::string_view) { ++n; }) ? n : kTimedOut;
      };
    });
    for (std::size_t k = 0; k < sizesMiB.size(); ++k)
      PrintHostileRow(hostile.label, hostile.set.signatures.size(), sizesMiB[k], k, ours, yara);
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
      "corpus: %zu buffers, %.1f MiB of PE images; medians of %d scans and %d "
      "builds;\nsingle thread; YARA: default scan flags, one reused scanner\n\n",
      corpus.buffers.size(), static_cast<double>(corpus.totalBytes) / (1 << 20), options.repetitions,
      options.buildRepetitions);
  std::printf("%-15s %7s %9s %9s %7s %9s %8s %10s %8s %8s %9s %9s\n", "set", "sigs", "our MB/s", "YARA MB/s", "ratio",
              "load ms", "comp ms", "YARA cmp ms", "our MiB", "YARA MiB", "our hits", "YARA hits");

  std::vector<zqbench::SignatureSet> sets;
  for (std::size_t count : options.randomCounts) sets.push_back(zqbench::RandomSet(corpus, count, 1000 + count));
  if (options.nearMiss) sets.push_back(zqbench::NearMissCodeSet(corpus, options.nearMissCount, 77));
  bool ok = true;
  for (const auto& set : sets) {
    Row row;
    if (Measure(corpus, set, options, row))
      PrintRow(row);
    else
      ok = false;
  }
  std::printf(
      "\nhits: (buffer, signature) reports in one pass; load ms: library bytes to a "
      "scannable database;\ncomp ms: .ndb text to library bytes; MiB: heap held after "
      "load (ours) or compile (YARA rules).\n");
  if (options.hostile) ok = RunHostile(options) && ok;
  return ok ? 0 : 1;
}
