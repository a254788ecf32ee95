// Parser for extended signature lines (`Name:TargetType:Offset:HexSignature
// [:min_flevel[:max_flevel]]`, .ndb) and logical signature lines
// (`Name;TargetDescription;Expression;Subsig0;...`, .ldb).
#pragma once

#include "Pattern.h"
#include "zqengine.h"

namespace zq::detail {

// Appends the signatures of every source to `set`. Without
// options.skipUnsupported it stops at the first line that cannot be compiled
// and describes it in `error`; with it, such lines go to report.skipped.
bool ParseSignatureSources(const std::vector<SignatureSource>& sources, const CompileOptions& options,
                           SignatureSet& set, CompileError& error, CompileReport& report);

// Source form of an offset, as written in a signature.
std::string OffsetText(const OffsetSpec& offset);

}  // namespace zq::detail
