// A third opinion for the differential test: a plain backtracking matcher
// over the signature model, slow but simple enough to be obviously right.
// Used only where our engine and YARA disagree, to say which one is wrong.
#pragma once

#include <cstdint>
#include <span>

#include "signature_model.h"

namespace zqtest {

bool ReferenceMatches(const Signature& signature, std::span<const std::uint8_t> buffer);

}  // namespace zqtest
