// Single-thread throughput, load time and memory of our scan engine against
// libyara on the same buffers of real PE images, in the same run.
//
//   engine_bench [--quick] [--mib N] [--reps N]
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
#include <string>
#include <vector>

#include "bench_sets.h"
#include "yara_peer.h"
#include "zqengine.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t corpusMiB = 256;
  int repetitions = 5;
  std::vector<std::size_t> randomCounts{1000, 10000, 50000};
  std::size_t nearMissCount = 10000;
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

bool Measure(const zqbench::Corpus& corpus, const zqbench::SignatureSet& set, int repetitions,
             Row& row) {
  row.set = set.label;
  row.signatures = set.signatures.size();

  std::vector<std::uint8_t> library;
  zq::CompileError compileError;
  auto start = Clock::now();
  if (!zq::CompileSignatures({{"bench.ndb", set.ndb}}, {}, library, compileError)) {
    std::fprintf(stderr, "our compiler refused the set: %s\n", compileError.ToString().c_str());
    return false;
  }
  row.oursCompileMs = MsSince(start);
  const double heapBeforeLoad = HeapMiB();
  start = Clock::now();
  std::string loadError;
  auto database = zq::LoadDatabase(library, &loadError);
  row.oursLoadMs = MsSince(start);
  row.oursHeapMiB = HeapMiB() - heapBeforeLoad;
  if (database == nullptr) {
    std::fprintf(stderr, "our loader refused the library: %s\n", loadError.c_str());
    return false;
  }
  zq::Scanner ours(database);

  const double heapBeforeYara = HeapMiB();
  start = Clock::now();
  std::string yaraError;
  auto rules = zqtest::CompileYaraRules(set.yara, yaraError);
  row.yaraCompileMs = MsSince(start);
  row.yaraHeapMiB = HeapMiB() - heapBeforeYara;
  if (rules == nullptr) {
    std::fprintf(stderr, "YARA refused the set: %s\n", yaraError.c_str());
    return false;
  }
  zqtest::YaraScanner yara(rules.get());

  auto scanOurs = [&](const std::vector<std::uint8_t>& buffer) {
    return ours.Scan(buffer, [](std::string_view) {});
  };
  auto scanYara = [&](const std::vector<std::uint8_t>& buffer) {
    std::size_t n = 0;
    yara.Scan(buffer, [&](std::string_view) { ++n; });
    return n;
  };
  std::vector<double> oursSeconds, yaraSeconds;
  for (int rep = 0; rep < repetitions; ++rep) {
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
  std::printf("%-15s %7zu %9.1f %9.1f %6.2fx %9.1f %8.1f %10.1f %8.1f %8.1f %9zu %9zu%s\n",
              row.set.c_str(), row.signatures, row.oursMBps, row.yaraMBps,
              row.oursMBps / row.yaraMBps, row.oursLoadMs, row.oursCompileMs, row.yaraCompileMs,
              row.oursHeapMiB, row.yaraHeapMiB, row.oursReports, row.yaraReports,
              row.oursReports == row.yaraReports ? "" : "  (reports differ!)");
  std::fflush(stdout);
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.corpusMiB = 32;
      options.repetitions = 3;
    } else if (arg == "--mib" && i + 1 < argc) {
      options.corpusMiB = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--reps" && i + 1 < argc) {
      options.repetitions = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--mib N] [--reps N]\n", argv[0]);
      return false;
    }
  }
  return options.corpusMiB > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  const auto corpus = zqbench::BuildCorpus(options.corpusMiB << 20);
  if (corpus.buffers.empty()) {
    std::fprintf(stderr, "no PE images found (set ZQ_PE_DIR)\n");
    return 1;
  }
  zqtest::YaraLibrary yaraLibrary;
  if (!yaraLibrary.ok()) return 1;
  std::printf("corpus: %zu buffers, %.1f MiB of PE images; %d repetitions, medians; "
              "single thread; YARA: default scan flags\n\n",
              corpus.buffers.size(), static_cast<double>(corpus.totalBytes) / (1 << 20),
              options.repetitions);
  std::printf("%-15s %7s %9s %9s %7s %9s %8s %10s %8s %8s %9s %9s\n", "set", "sigs",
              "our MB/s", "YARA MB/s", "ratio", "load ms", "comp ms", "YARA cmp ms",
              "our MiB", "YARA MiB", "our hits", "YARA hits");

  std::vector<zqbench::SignatureSet> sets;
  for (std::size_t count : options.randomCounts)
    sets.push_back(zqbench::RandomSet(corpus, count, 1000 + count));
  sets.push_back(zqbench::NearMissCodeSet(corpus, options.nearMissCount, 77));
  bool ok = true;
  for (const auto& set : sets) {
    Row row;
    if (Measure(corpus, set, options.repetitions, row))
      PrintRow(row);
    else
      ok = false;
  }
  std::printf("\nhits: (buffer, signature) reports in one pass; load ms: library bytes to a "
              "scannable database;\ncomp ms: .ndb text to library bytes; MiB: heap held after "
              "load (ours) or compile (YARA rules).\n");
  return ok ? 0 : 1;
}
