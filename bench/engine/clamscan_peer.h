// ClamAV's command-line scanner as a benchmark peer for the hostile sets:
// the same signature sources and the same data, written to a temporary
// folder and scanned by `clamscan`, timed from outside. The time of a scan
// is clamscan's wall time on the data less its time on a one-byte file with
// the same signatures (start-up and signature loading).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zqbench {

class ClamscanPeer {
 public:
  // Writes the sources (.ndb and, when not empty, .ldb text) to a folder of
  // its own; `ok()` is false when clamscan is missing or refuses them.
  ClamscanPeer(const std::string& ndb, const std::string& ldb);
  ~ClamscanPeer();
  ClamscanPeer(const ClamscanPeer&) = delete;
  ClamscanPeer& operator=(const ClamscanPeer&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // Seconds clamscan spends on `data` beyond its start-up, and the number
  // of detections it printed; nullopt when the run failed.
  struct Result {
    double seconds = 0;
    std::size_t detections = 0;
  };
  std::optional<Result> Scan(const std::vector<std::uint8_t>& data);

 private:
  std::optional<Result> Run(const std::filesystem::path& file, double& seconds);

  std::filesystem::path folder_;
  bool ok_ = false;
  std::string why_;
  double startupSeconds_ = 0;
};

}  // namespace zqbench
