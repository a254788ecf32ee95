// Verification of one signature around a candidate position, with
// backtracking over variable gaps. Always bounded to the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "Database.h"

namespace zq::detail {

// What the matcher learnt during one scan, kept from one verification of a
// signature to the next so that repeated atom hits do not redo the same
// search. Everything here describes one buffer: ResetForScan forgets it.
//
// Across an unbounded gap the question "does the rest of the pattern match
// beyond position p" has a monotone answer, so one known success and one
// known failure bound per gap answer most queries at once; the remaining
// queries only scan what no earlier query has scanned.
struct MatchMemo {
  struct GapCache {
    // Forward over this gap: a start known to complete the pattern / every
    // query from here on fails.
    std::size_t forwardSuccess;
    std::size_t forwardFailFrom;
    // Backward over this gap: the earliest segment end known to complete the
    // pattern / every end up to (not including) this one fails.
    std::size_t backwardSuccess;
    std::size_t backwardScannedTo;
  };
  std::vector<std::uint32_t> signatureGeneration;  // scan in which a signature's caches were reset
  std::vector<GapCache> gaps;                      // by SegmentInfo::unboundedSlot
  std::uint32_t generation = 0;
  // Failed (direction, segment, position) triples of the signature being
  // verified, when it has two or more variable gaps: bounded windows nested
  // that deep could otherwise multiply the work.
  std::unordered_set<std::uint64_t> failures;

  void Prepare(const Database& db);  // size for `db`, once per Scanner
  void ResetForScan();
};

// Allowed match starts of a pattern whose offset is resolved per buffer.
struct OffsetWindow {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

class Matcher {
 public:
  // `windows`: by signature index, the resolved windows of relative-offset
  // patterns (only those entries are read).
  Matcher(const Database& db, std::span<const std::uint8_t> buffer, MatchMemo& memo,
          std::span<const OffsetWindow> windows = {})
      : db_(db), data_(buffer.data()), size_(buffer.size()), memo_(memo), windows_(windows) {}

  // Does signature `index` match with position `offset` of its atom segment
  // at buffer position `pos`?
  bool MatchAroundAtom(std::uint32_t index, std::size_t pos, std::uint32_t offset);
  // Does signature `index` match at any start within its offset window
  // (strategies kAnchored and kExhaustive)?
  bool MatchAnyStart(std::uint32_t index);

 private:
  void Begin(std::uint32_t index);
  const SegmentInfo& Seg(std::uint32_t s) const { return db_.segments[sig_->firstSegment + s]; }
  bool SegmentAt(const SegmentInfo& segment, std::size_t pos) const;
  std::size_t NextCandidate(const SegmentInfo& segment, std::size_t from, std::size_t last) const;
  bool Forward(std::uint32_t s, std::size_t pos);
  bool ForwardUnbounded(std::uint32_t s, std::size_t pos);
  bool ForwardWindow(std::uint32_t s, std::size_t first, std::size_t last);
  bool Backward(std::uint32_t s, std::size_t nextStart);
  bool BackwardUnbounded(std::uint32_t s, std::size_t lastEnd);
  bool BackwardEnd(std::uint32_t s, std::size_t end);
  bool StartAllowed(std::size_t start) const { return start >= offsetMin_ && start <= offsetMax_; }
  bool KnownFailure(std::uint64_t key) const;
  void RecordFailure(std::uint64_t key);

  const Database& db_;
  const std::uint8_t* data_;
  std::size_t size_;
  MatchMemo& memo_;
  std::span<const OffsetWindow> windows_;
  const SignatureInfo* sig_ = nullptr;
  std::uint64_t offsetMin_ = 0, offsetMax_ = 0;  // of sig_ on this buffer
};

}  // namespace zq::detail
