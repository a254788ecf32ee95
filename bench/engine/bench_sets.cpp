/*
 * Prepares the benchmark inputs: a corpus of PE file contents filled to a byte budget, and
 * signature sets drawn from a seeded generator. Each set generator loops until it holds the
 * requested count, dropping drafts that fail its checks, then calls Finish to render the NDB and
 * YARA text.
 */
#include "bench_sets.h"

#include <cstdio>
#include <random>

#include "pe_corpus.h"
#include "signature_gen.h"

namespace zqbench {
namespace {

using zqtest::Rng;

// Run only once the list is final: each signature adds one newline-terminated NDB line and one
// YARA rule, in list order.
void Finish(SignatureSet& set) {
  for (const auto& signature : set.signatures) {
    set.ndb += zqtest::ToNdbLine(signature) + "\n";
    set.yara += zqtest::ToYaraRule(signature);
  }
}

// The engine wants two fixed bytes in a row between any two gaps.
bool EveryPartHasFixedPair(const zqtest::Signature& signature) {
  // pair tracks whether the part since the last gap has held two adjacent Byte tokens. For Byte
  // Byte Gap Byte X Byte, with X any other non-gap kind, the second part never pairs, so the final
  // return gives false.
  bool pair = false;
  bool previousFixed = false;
  for (const zqtest::HexToken& token : signature.tokens) {
    if (token.kind == zqtest::HexToken::Kind::Gap) {
      if (!pair) return false;
      pair = previousFixed = false;
      continue;
    }
    const bool fixed = token.kind == zqtest::HexToken::Kind::Byte;
    pair = pair || (fixed && previousFixed);
    previousFixed = fixed;
  }
  return pair;
}

std::size_t Pick(Rng& rng, std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(rng); }

}  // namespace

Corpus BuildCorpus(std::size_t targetBytes) {
  Corpus corpus;
  const auto paths = zqtest::ListPeImages(zqtest::PeImageFolder(), 4096, SIZE_MAX);
  if (paths.empty()) return corpus;
  // Cycles through the image list by index modulo its length, reusing files, and skips files read
  // as empty.
  for (std::size_t i = 0; corpus.totalBytes < targetBytes; ++i) {
    auto bytes = zqtest::ReadWholeFile(paths[i % paths.size()]);
    if (bytes.empty()) continue;
    if (corpus.totalBytes + bytes.size() > targetBytes) bytes.resize(targetBytes - corpus.totalBytes);
    corpus.totalBytes += bytes.size();
    corpus.buffers.push_back(std::move(bytes));
  }
  return corpus;
}

SignatureSet RandomSet(const Corpus& corpus, std::size_t count, std::uint64_t seed) {
  constexpr std::size_t kHits = 10;
  SignatureSet set;
  set.label = "random";
  Rng rng(seed);
  zqtest::DrawProfile exact;
  exact.maxSideLength = 10;
  while (set.signatures.size() < count) {
    const std::string name = "Rnd_" + std::to_string(set.signatures.size());
    // With count 1000 the stride is 100, so indexes 50, 150 up to 950 take a signature copied from
    // the corpus. A rejected draw adds nothing, so that index is retried.
    if (set.signatures.size() % (count / kHits) == count / kHits / 2) {
      zqtest::Signature hit;
      if (zqtest::DrawSignatureFromImage(rng, corpus.buffers[Pick(rng, corpus.buffers.size())], exact, name, hit) &&
          zqtest::HasDistinctivePieces(hit))
        set.signatures.push_back(std::move(hit));
      continue;
    }
    const auto length = std::uniform_int_distribution<std::uint32_t>(12, 24)(rng);
    const bool wildcards = std::uniform_real_distribution<>(0, 1)(rng) < 0.3;
    auto signature = zqtest::RandomByteSignature(rng, length, wildcards, name);
    if (EveryPartHasFixedPair(signature)) set.signatures.push_back(std::move(signature));
  }
  Finish(set);
  return set;
}

SignatureSet NearMissCodeSet(const Corpus& corpus, std::size_t count, std::uint64_t seed) {
  SignatureSet set;
  set.label = "near-miss code";
  Rng rng(seed);
  std::vector<std::span<const std::uint8_t>> code;
  for (const auto& buffer : corpus.buffers)
    if (auto section = zqtest::CodeSectionBytes(buffer); section.size() >= 64) code.push_back(section);
  if (code.empty()) return set;
  while (set.signatures.size() < count) {
    const auto section = code[Pick(rng, code.size())];
    const auto length = std::uniform_int_distribution<std::size_t>(16, 32)(rng);
    const std::size_t start = Pick(rng, section.size() - length);
    zqtest::Signature signature;
    signature.name = "Code_" + std::to_string(set.signatures.size());
    for (std::size_t i = 0; i < length; ++i) signature.tokens.push_back(zqtest::HexToken::MakeByte(section[start + i]));
    // XOR with 1..255 is never zero, so the last byte always differs from the copied code byte,
    // while the 16..32 bytes fit inside sections of at least 64.
    signature.tokens.back().value ^= static_cast<std::uint8_t>(1 + Pick(rng, 255));
    set.signatures.push_back(std::move(signature));
  }
  Finish(set);
  return set;
}

}  // namespace zqbench
