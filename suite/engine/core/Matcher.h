// Verification of one signature around a candidate position, with
// backtracking over variable gaps. Always bounded to the buffer.
#pragma once

#include <array>
#include <span>
#include <unordered_set>

#include "Database.h"

namespace zq::detail {

// Scratch space of the matcher, reused from one verification to the next.
struct MatchMemo {
  // For an unbounded gap, success is monotone in the position, so one
  // number per segment records every failure seen so far.
  std::array<std::size_t, kMaxSegments> forwardFailFrom{};   // Forward(s, pos) false for pos >= this
  std::array<std::size_t, kMaxSegments> backwardFailUpTo{};  // Backward(s, next) false for next <= this (+1)
  // Failed (direction, segment, position) triples, for signatures with two
  // or more variable gaps, where backtracking could otherwise multiply.
  std::unordered_set<std::uint64_t> failures;
};

class Matcher {
public:
  Matcher(const Database& db, std::span<const std::uint8_t> buffer, MatchMemo& memo)
      : db_(db), data_(buffer.data()), size_(buffer.size()), memo_(memo) {}

  // Does `sig` match with its atom at `atomPos`?
  bool MatchAroundAtom(const SignatureInfo& sig, std::size_t atomPos);
  // Does `sig` match at any start within its offset window (kAnchored,
  // kExhaustive)?
  bool MatchAnyStart(const SignatureInfo& sig);

private:
  void ResetMemo(const SignatureInfo& sig);
  const SegmentInfo& Seg(std::uint32_t s) const { return db_.segments[sig_->firstSegment + s]; }
  bool SegmentAt(const SegmentInfo& segment, std::size_t pos) const;
  bool Forward(std::uint32_t s, std::size_t pos);
  bool Backward(std::uint32_t s, std::size_t nextStart);
  bool StartAllowed(std::size_t start) const {
    return start >= sig_->offsetMin && start <= sig_->offsetMax;
  }
  bool KnownFailure(int direction, std::uint32_t s, std::size_t pos) const;
  void RecordFailure(int direction, std::uint32_t s, std::size_t pos);

  const Database& db_;
  const std::uint8_t* data_;
  std::size_t size_;
  MatchMemo& memo_;
  const SignatureInfo* sig_ = nullptr;
};

}  // namespace zq::detail
