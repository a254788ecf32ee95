/*
 * Turns each hex signature into a Hyperscan regex by writing every token as a pattern fragment and
 * joining the fragments in order. It then compiles every expressible pattern into one block-mode
 * database, using the signature's index as the pattern id. When compilation fails because of one
 * expression, it drops that expression and compiles again. `included_` records which signatures
 * made it in. Scratch space is allocated only after a successful compile, so `ok()` is false until
 * both the database and the scratch exist. `Scan` counts callbacks, and since every pattern is
 * flagged single-match, that count is the number of signatures that matched.
 */
#include "hyperscan_peer.h"

#include <hs/hs.h>

#include <cstdio>

namespace zqbench {
namespace {

using zqtest::HexToken;

// Writes the low eight bits as a four-character escape; for example 0x1A3 becomes "\xa3". The
// buffer holds those four characters plus the terminator.
std::string ByteEscape(unsigned value) {
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02x", value & 0xFF);
  return text;
}

// A class of the byte values whose bits under `mask` equal `value`.
std::string MaskedClass(std::uint8_t value, std::uint8_t mask) {
  // Tries all 256 byte values; value 0x40 under mask 0xF0 yields the sixteen escapes from \x40 to
  // \x4f.
  std::string text = "[";
  for (unsigned b = 0; b < 256; ++b)
    if ((b & mask) == value) text += ByteEscape(b);
  return text + "]";
}

std::string Repeat(const HexToken& gap) {
  using F = HexToken::GapForm;
  // A Range gap with min 2 and max 5 becomes ".{2,5}"; UpTo uses only gapMax, and AtLeast uses
  // only gapMin.
  switch (gap.gapForm) {
    case F::Exact:
      return ".{" + std::to_string(gap.gapMin) + "}";
    case F::Range:
      return ".{" + std::to_string(gap.gapMin) + "," + std::to_string(gap.gapMax) + "}";
    case F::UpTo:
      return ".{0," + std::to_string(gap.gapMax) + "}";
    case F::AtLeast:
      return ".{" + std::to_string(gap.gapMin) + ",}";
    case F::Star:
      return ".*";
  }
  return {};
}

std::string TokenPattern(const HexToken& token) {
  using K = HexToken::Kind;
  switch (token.kind) {
    case K::Byte:
      return ByteEscape(token.value);
    case K::AnyByte:
      return ".";
    case K::HighNibble:
      // Keeps only the top four bits of the value, so a token value of 0x3A matches any byte from
      // 0x30 to 0x3f.
      return MaskedClass(token.value & 0xF0, 0xF0);
    case K::LowNibble:
      return MaskedClass(token.value & 0x0F, 0x0F);
    case K::Alternatives: {
      std::string text = "[";
      for (std::uint8_t b : token.alternatives) text += ByteEscape(b);
      return text + "]";
    }
    case K::Gap:
      return Repeat(token);
  }
  return {};
}

// Adds one to the long behind `context` for each reported match and returns 0 so the scan goes on.
int CountMatch(unsigned int, unsigned long long, unsigned long long, unsigned int, void* context) {
  ++*static_cast<long*>(context);
  return 0;
}

}  // namespace

std::optional<std::string> ToHyperscanPattern(const zqtest::Signature& signature) {
  // Only signatures with targetType 0 and an Anywhere offset can be expressed; any other signature
  // stays out of the database.
  if (signature.targetType != 0 || signature.offset.kind != zqtest::SignatureOffset::Kind::Anywhere)
    return std::nullopt;
  std::string pattern;
  for (const HexToken& token : signature.tokens) pattern += TokenPattern(token);
  return pattern;
}

// `included_` starts all false, with one flag per signature.
HyperscanPeer::HyperscanPeer(const std::vector<zqtest::Signature>& signatures) : included_(signatures.size()) {
  std::vector<std::string> patterns(signatures.size());
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    if (auto pattern = ToHyperscanPattern(signatures[i])) {
      patterns[i] = std::move(*pattern);
      included_[i] = true;
    }
  }
  // Compile; drop whichever expression the compiler names and try again.
  for (;;) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags, ids;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      if (!included_[i]) continue;
      expressions.push_back(patterns[i].c_str());
      // DOTALL lets '.' match every byte value; SINGLEMATCH reports each pattern at most once per
      // scan.
      flags.push_back(HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH);
      ids.push_back(static_cast<unsigned>(i));
    }
    if (expressions.empty()) {
      error_ = "no signature is expressible";
      return;
    }
    hs_compile_error_t* compileError = nullptr;
    const hs_error_t status =
        hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned>(expressions.size()),
                         HS_MODE_BLOCK, nullptr, &database_, &compileError);
    if (status == HS_SUCCESS) break;
    const int bad = compileError->expression;
    error_ = compileError->message;
    hs_free_compile_error(compileError);
    // On this return `error_` keeps the compiler's message and the scratch stays null, so `ok()`
    // is false.
    if (bad < 0) return;  // not one pattern's fault
    included_[ids[static_cast<std::size_t>(bad)]] = false;
  }
  error_.clear();
  if (hs_alloc_scratch(database_, &scratch_) != HS_SUCCESS) {
    scratch_ = nullptr;
    error_ = "hs_alloc_scratch failed";
  }
}

HyperscanPeer::~HyperscanPeer() {
  hs_free_scratch(scratch_);
  hs_free_database(database_);
}

std::size_t HyperscanPeer::excludedCount() const {
  std::size_t excluded = 0;
  for (bool in : included_) excluded += !in;
  return excluded;
}

std::size_t HyperscanPeer::databaseBytes() const {
  std::size_t size = 0;
  // Reports 0 when there is no database or the size query fails.
  return database_ != nullptr && hs_database_size(database_, &size) == HS_SUCCESS ? size : 0;
}

std::size_t HyperscanPeer::scratchBytes() const {
  std::size_t size = 0;
  return scratch_ != nullptr && hs_scratch_size(scratch_, &size) == HS_SUCCESS ? size : 0;
}

long HyperscanPeer::Scan(std::span<const std::uint8_t> buffer) {
  long matches = 0;
  const hs_error_t status = hs_scan(database_, reinterpret_cast<const char*>(buffer.data()),
                                    static_cast<unsigned>(buffer.size()), 0, scratch_, CountMatch, &matches);
  // Any status other than success, including an error reported by the callback, returns -1.
  return status == HS_SUCCESS ? matches : -1;
}

}  // namespace zqbench
