// Our engine alone, timed on a corpus and a signature set handed over in
// files, so that the 32-bit Windows build can be measured under Wine on the
// same buffers as the native benchmark (which writes the files and runs this
// program):
//
//   engine_timing <corpus.bin> <set.ndb|library.vlb> <repetitions>
//
// corpus.bin: for each buffer its 32-bit little-endian length, then its bytes.
// Prints one line: "mbps=<MB/s> load_ms=<ms> us_per_4k=<us> hits=<reports>
// best_mbps=<MB/s> prefilter=<kernels>", best_mbps from the fastest pass (the
// least disturbed by other work on the machine), prefilter the instruction
// set of the prefilter kernels this CPU runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Prefilter.h"
#include "zqengine.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool ReadFile(const char* path, std::string& bytes) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  bytes.resize(static_cast<std::size_t>(file.tellg()));
  file.seekg(0);
  return static_cast<bool>(file.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
}

bool SplitCorpus(const std::string& blob, std::vector<std::vector<std::uint8_t>>& buffers) {
  for (std::size_t at = 0; at < blob.size();) {
    if (blob.size() - at < 4) return false;
    std::uint32_t length = 0;
    for (int k = 0; k < 4; ++k) length |= std::uint32_t{static_cast<std::uint8_t>(blob[at + k])} << (8 * k);
    at += 4;
    if (blob.size() - at < length) return false;
    buffers.emplace_back(blob.begin() + static_cast<std::ptrdiff_t>(at),
                         blob.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return !buffers.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <corpus.bin> <set.ndb|library.vlb> <repetitions>\n", argv[0]);
    return 2;
  }
  std::string blob, ndb;
  std::vector<std::vector<std::uint8_t>> buffers;
  if (!ReadFile(argv[1], blob) || !SplitCorpus(blob, buffers) || !ReadFile(argv[2], ndb)) {
    std::fprintf(stderr, "cannot read the corpus or the signature set\n");
    return 1;
  }
  blob.clear();
  const int repetitions = std::max(1, std::atoi(argv[3]));

  // A compiled library (.vlb) is loaded as it is; a source is compiled first.
  std::vector<std::uint8_t> library;
  const std::string setPath = argv[2];
  if (setPath.size() > 4 && setPath.compare(setPath.size() - 4, 4, ".vlb") == 0) {
    library.assign(ndb.begin(), ndb.end());
  } else {
    zq::CompileError compileError;
    if (!zq::CompileSignatures({{"bench.ndb", ndb}}, {}, library, compileError)) {
      std::fprintf(stderr, "compile: %s\n", compileError.ToString().c_str());
      return 1;
    }
  }
  std::vector<double> loadSeconds;
  std::shared_ptr<const zq::Database> database;
  for (int i = 0; i < 3; ++i) {
    database.reset();
    const auto start = Clock::now();
    database = zq::LoadDatabase(library);
    loadSeconds.push_back(SecondsSince(start));
    if (database == nullptr) {
      std::fprintf(stderr, "the library does not load\n");
      return 1;
    }
  }
  zq::Scanner scanner(database);
  const auto ignore = [](std::string_view) {};
  std::size_t totalBytes = 0, hits = 0;
  for (const auto& buffer : buffers) totalBytes += buffer.size();

  std::vector<double> scanSeconds, callSeconds;
  std::size_t calls = 0;
  for (int rep = 0; rep < repetitions; ++rep) {
    hits = 0;
    auto start = Clock::now();
    for (const auto& buffer : buffers) hits += scanner.Scan(buffer, ignore);
    scanSeconds.push_back(SecondsSince(start));
    // Per-call cost on 4 KiB pieces of the first 16 MiB.
    calls = 0;
    start = Clock::now();
    for (const auto& buffer : buffers) {
      for (std::size_t at = 0; at + 4096 <= buffer.size() && calls < 4096; at += 4096, ++calls)
        scanner.Scan(std::span(buffer).subspan(at, 4096), ignore);
    }
    callSeconds.push_back(SecondsSince(start));
  }
  const double megabytes = static_cast<double>(totalBytes) / 1e6;
  std::printf(
      "mbps=%.1f load_ms=%.2f us_per_4k=%.3f hits=%zu best_mbps=%.1f prefilter=%s\n", megabytes / Median(scanSeconds),
      Median(loadSeconds) * 1e3, calls ? Median(callSeconds) * 1e6 / static_cast<double>(calls) : 0.0, hits,
      megabytes / *std::min_element(scanSeconds.begin(), scanSeconds.end()), zq::detail::BestPrefilterKernels().name);
  return 0;
}
