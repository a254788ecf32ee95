// Verification of signatures in linear time, whatever the gaps and the data.
//
// A signature is a chain of segments; segment j may start anywhere in a set
// of valid starts, which for segment 0 is its offset window and for later
// segments the union of [end + gapMin, end + gapMax] over the ends of the
// chain so far. Each segment has one machine per scan that walks the buffer
// once, left to right: it takes in the valid starts of its segment as runs
// (intervals, in increasing order), tries the segment at them, and hands the
// runs of valid starts of the next segment on. A match is the last segment
// matching at a valid start.
//
// Runs are merged on the way, so a machine only keeps its current run, and
// it looks at each buffer position at most once: inside a run it looks for
// the first match, then, since any match within gapMax - gapMin + 1 bytes of
// the last one only extends the same run, for the latest match in that
// window, scanning it from the top down and never below what it has already
// looked at. Dense matches (a run of 41 bytes against `41{0-1000}...`) then
// cost one test per window, sparse ones a memchr-like skip.
//
// The atom the scanner found stands for the atom segment: that machine only
// tries the atom hits, which arrive in increasing order. The machines before
// it advance just far enough to know whether a hit is a valid start; those
// after it run as far as their runs reach. A signature whose atom keeps
// hitting (crafted data repeats it every few bytes) has its atom machine
// switched to trying every valid start instead, in one pass over the rest of
// the buffer, and is then decided. Memory is a few words per segment of the
// signature set, whatever the input size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Database.h"

namespace zq::detail {

// Per-scan state of every segment's machine, indexed like Database::segments.
struct MatchMemo {
  struct Machine {
    std::size_t next;    // first start not yet looked at
    std::size_t latest;  // latest match of the run being handed on; kNowhere: none
    std::size_t inLo;    // current run of valid starts [inLo, inHi]; inLo > inHi: none
    std::size_t inHi;
  };
  std::vector<std::uint32_t> signatureGeneration;  // scan in which a signature's machines were reset
  std::vector<std::uint32_t> atomHits;             // atom hits verified per signature in this scan
  std::vector<Machine> machines;
  std::uint32_t generation = 0;

  void Prepare(const Database& db);  // size for `db`, once per Scanner
  void ResetForScan();
};

// Allowed match starts of a pattern whose offset is resolved per buffer.
struct OffsetWindow {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

enum class Verdict {
  NotHere,  // no match through this atom hit
  Match,
  Never,  // no match anywhere in the buffer: later hits need not be tried
};

class Matcher {
 public:
  // `windows`: by signature index, the resolved windows of relative-offset
  // patterns (only those entries are read).
  Matcher(const Database& db, std::span<const std::uint8_t> buffer, MatchMemo& memo,
          std::span<const OffsetWindow> windows = {})
      : db_(db), data_(buffer.data()), size_(buffer.size()), memo_(memo), windows_(windows) {}

  // Signature `index` with its atom segment starting at `start`: does it
  // match there? Calls for one signature must come with non-decreasing starts.
  Verdict MatchAtAtom(std::uint32_t index, std::size_t start);
  // Does signature `index` match at any start within its offset window
  // (strategies Anchored and Exhaustive)?
  bool MatchAnyStart(std::uint32_t index);

 private:
  using Machine = MatchMemo::Machine;
  void Begin(std::uint32_t index);
  OffsetWindow WindowOf(std::uint32_t index) const;
  const SegmentInfo& Seg(std::uint32_t s) const { return db_.segments[sig_->firstSegment + s]; }
  Machine& State(std::uint32_t s) { return memo_.machines[sig_->firstSegment + s]; }
  bool SegmentAt(const SegmentInfo& segment, std::size_t pos) const;
  bool ChecksAt(const SegmentInfo& segment, std::size_t pos) const;
  bool ElementsAt(const SegmentInfo& segment, std::size_t pos) const;
  std::size_t FirstMatch(const SegmentInfo& segment, std::size_t from, std::size_t last) const;
  std::size_t LastMatch(const SegmentInfo& segment, std::size_t first, std::size_t last) const;
  bool Process(std::uint32_t s, std::size_t upTo);
  bool Emit(std::uint32_t s, std::size_t start);
  bool Feed(std::uint32_t s, std::size_t lo, std::size_t hi);
  bool Eager(std::uint32_t s) const;
  bool CheckedInPlace(std::uint32_t s) const;
  bool RunEagerly();
  Verdict SegmentAtAtom(std::uint32_t index, std::size_t start);

  const Database& db_;
  const std::uint8_t* data_;
  std::size_t size_;
  MatchMemo& memo_;
  std::span<const OffsetWindow> windows_;
  const SignatureInfo* sig_ = nullptr;
  std::uint32_t atom_ = 0;  // machines after this one run eagerly (all of them for MatchAnyStart)
};

}  // namespace zq::detail
