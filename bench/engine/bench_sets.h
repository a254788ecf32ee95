// Corpus and signature sets of the engine benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "signature_model.h"

namespace zqbench {

struct Corpus {
  std::vector<std::vector<std::uint8_t>> buffers;  // one per PE file
  std::size_t totalBytes = 0;
};

// Wine's PE DLLs, each file one buffer, in a fixed order, until `targetBytes`
// is reached (files are used again if the folder holds less).
Corpus BuildCorpus(std::size_t targetBytes);

struct SignatureSet {
  std::string label;
  std::vector<zqtest::Signature> signatures;
  std::string ndb;
  std::string ldb;   // logical signatures, when the set has any
  std::string yara;  // empty: YARA cannot express the set
};

// `count` signatures of 12..24 random bytes, 30 % with wildcards, of which
// ten are copied from the corpus so that they hit.
SignatureSet RandomSet(const Corpus& corpus, std::size_t count, std::uint64_t seed);

// `count` signatures of 16..32 bytes copied from code sections of the corpus
// with the last byte changed: their prefixes match often, they almost never
// match whole, so every engine pays for verification.
SignatureSet NearMissCodeSet(const Corpus& corpus, std::size_t count, std::uint64_t seed);

}  // namespace zqbench
