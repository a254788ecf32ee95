// Parser for .ndb signature lines: `Name:TargetType:Offset:HexSignature`.
#pragma once

#include "Pattern.h"
#include "zqengine.h"

namespace zq::detail {

// Appends the signatures of every source to `set`. Stops at the first line
// outside the supported syntax and describes it in `error`.
bool ParseSignatureSources(const std::vector<SignatureSource>& sources, SignatureSet& set, CompileError& error);

}  // namespace zq::detail
