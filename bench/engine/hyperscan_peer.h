// Hyperscan as a peer engine of the benchmark: the same hex signatures
// compiled to one block-mode database (each pattern reported at most once per
// buffer, `.` matching every byte), scanned with one reused scratch space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "signature_model.h"

struct hs_database;
struct hs_scratch;

namespace zqbench {

// The signature as a Hyperscan pattern, or nothing when Hyperscan cannot say
// the same thing (a PE-image condition or a start offset).
std::optional<std::string> ToHyperscanPattern(const zqtest::Signature& signature);

class HyperscanPeer {
 public:
  // Compiles every expressible signature; a pattern Hyperscan's compiler
  // refuses (too large, say) is left out and counted like the inexpressible.
  explicit HyperscanPeer(const std::vector<zqtest::Signature>& signatures);
  ~HyperscanPeer();
  HyperscanPeer(const HyperscanPeer&) = delete;
  HyperscanPeer& operator=(const HyperscanPeer&) = delete;

  bool ok() const { return scratch_ != nullptr; }
  const std::string& error() const { return error_; }
  // Per signature of the set: true when it is in the database.
  const std::vector<bool>& included() const { return included_; }
  std::size_t excludedCount() const;
  std::size_t databaseBytes() const;
  std::size_t scratchBytes() const;

  // Number of signatures matching somewhere in the buffer; -1 on a scan error.
  long Scan(std::span<const std::uint8_t> buffer);

 private:
  hs_database* database_ = nullptr;
  hs_scratch* scratch_ = nullptr;
  std::vector<bool> included_;
  std::string error_;
};

}  // namespace zqbench
