// Random signature generators over real bytes, shared by the differential
// test against YARA and by the benchmark. Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>

#include "signature_model.h"

namespace zqtest {

using Rng = std::mt19937_64;

// Rates are per byte position outside the signature's fixed four-byte anchor,
// or per signature where the name says so.
struct DrawProfile {
  double anyByteRate = 0.0;
  double nibbleRate = 0.0;
  double alternativesRate = 0.0;
  double gapRate = 0.0;
  double bigGapRate = 0.0;           // per signature: one gap of 100..700 bytes
  double gapMissRate = 0.0;          // a gap whose range excludes the real distance
  double nearMissRate = 0.0;         // per signature: last byte changed
  double exactOffsetRate = 0.0;      // per signature
  double rangeOffsetRate = 0.0;      // per signature
  double peOnlyRate = 0.0;           // per signature: TargetType 1
  std::uint32_t maxSideLength = 24;  // real bytes on each side of the anchor
};

// A signature copied from `image` around a random position and blurred by the
// profile's wildcards and gaps, so it usually still matches its source.
// Returns false when the image is too small.
bool DrawSignatureFromImage(Rng& rng, std::span<const std::uint8_t> image, const DrawProfile& profile, std::string name,
                            Signature& signature);

// True when every part of the signature between long or unbounded gaps holds
// four fixed bytes, not all equal. YARA matches such parts as separate
// strings and chains their matches; a part like `00` matches almost everywhere
// in a PE image and makes that chaining quadratic, so the differential test
// keeps to signatures that pass this check.
bool HasDistinctivePieces(const Signature& signature);

// A signature of `length` random bytes; with `wildcards` a few positions
// become "??", nibbles or short gaps.
Signature RandomByteSignature(Rng& rng, std::uint32_t length, bool wildcards, std::string name);

}  // namespace zqtest
