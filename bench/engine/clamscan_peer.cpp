/*
 * Runs clamscan against a private temporary folder that holds the signature files and the data to
 * scan. The constructor writes the sources and times three runs on a one-byte file. ok_ is set
 * only when every step succeeds. Scan depends on ok_, overwrites data.bin and subtracts that
 * start-up time. The destructor removes the folder.
 */
#include "clamscan_peer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace zqbench {
namespace {

namespace fs = std::filesystem;

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

bool WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

ClamscanPeer::ClamscanPeer(const std::string& ndb, const std::string& ldb) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char pattern[] = "/tmp/zq_clamscan_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    why_ = "no temporary folder";
    return;
  }
  folder_ = pattern;
  fs::create_directory(folder_ / "db");
  if (!ndb.empty() && !WriteText(folder_ / "db" / "bench.ndb", ndb)) return;
  if (!ldb.empty() && !WriteText(folder_ / "db" / "bench.ldb", ldb)) return;
  const fs::path tiny = folder_ / "tiny.bin";
  if (!WriteBytes(tiny, {0x0A})) return;
  // The best of three runs on a one-byte file: start-up and loading.
  for (int i = 0; i < 3; ++i) {
    double seconds = 0;
    if (!Run(tiny, seconds)) return;
    // The first run seeds the minimum and later runs can only lower it.
    startupSeconds_ = i == 0 ? seconds : std::min(startupSeconds_, seconds);
  }
  ok_ = true;
}

ClamscanPeer::~ClamscanPeer() {
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

std::optional<ClamscanPeer::Result> ClamscanPeer::Scan(const std::vector<std::uint8_t>& data) {
  const fs::path file = folder_ / "data.bin";
  if (!ok_ || !WriteBytes(file, data)) return std::nullopt;
  double seconds = 0;
  auto result = Run(file, seconds);
  // Clamped at zero because a data run can finish sooner than the measured start-up.
  if (result) result->seconds = std::max(0.0, seconds - startupSeconds_);
  return result;
}

// One clamscan run with only our signatures, no size limits below the data;
// its exit code is 0 (clean) or 1 (detections), anything else a failure.
std::optional<ClamscanPeer::Result> ClamscanPeer::Run(const fs::path& file, double& seconds) {
  const std::string command = "clamscan --no-summary --infected --max-filesize=1000M --max-scansize=1000M -d '" +
                              (folder_ / "db").string() + "' '" + file.string() + "' 2>&1";
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    why_ = "clamscan could not be started";
    return std::nullopt;
  }
  Result result;
  std::string output;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    output += line;
    // Each output line containing " FOUND" counts as one detection.
    if (std::string(line).find(" FOUND") != std::string::npos) ++result.detections;
  }
  const int status = pclose(pipe);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A run ended by a signal yields -1, so it is treated as a failure.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0 && code != 1) {
    why_ = output.empty() ? "clamscan failed" : output.substr(0, output.find('\n'));
    return std::nullopt;
  }
  return result;
}

}  // namespace zqbench
