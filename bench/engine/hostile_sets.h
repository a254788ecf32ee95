// Signature sets and crafted data that push a matcher towards its worst case:
// long and nested gaps over data full of near matches, chains of gaps that
// each match everywhere, signatures without a run of fixed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_sets.h"

namespace zqbench {

struct HostileCase {
  std::string label;
  SignatureSet set;
  std::vector<std::uint8_t> unit;  // the data is this unit repeated
};

std::vector<HostileCase> HostileCases();

// `unit` repeated up to `size` bytes.
std::vector<std::uint8_t> HostileData(const HostileCase& hostile, std::size_t size);

}  // namespace zqbench
