// The normalized form of ASCII text, produced window by window instead of
// copied whole, and the plan that says where in those windows each pattern
// of the normalized-text pass can be matched.
//
// Consecutive windows share `overlap` bytes, at least as many as the
// longest bounded pattern of the pass spans: a match of such a pattern lies
// whole in some window, so each window can be scanned as a buffer of its
// own and a scan's memory stays one window whatever the size of the text.
// Offsets counted from the start of the data hold in the first window only,
// those counted from the end in the last only. A pattern that spans more
// (an unbounded gap, a bounded one over the overlap, an offset beyond those
// windows) still needs the whole text; see Scanner.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Database.h"

namespace zq::detail {

// Where the windows can match a pattern of the normalized-text pass.
enum class TextReach : std::uint8_t {
  Anywhere,     // in every window: its match fits the overlap (also: offsets text never resolves)
  FirstWindow,  // offset counted from the start: only the first window holds it
  LastWindow,   // offset counted from the end: only the last window holds it
  Unbounded,    // no offset, but its match may be longer than the overlap: a match in a window is one, no match proves
                // nothing
  WholeText,    // its offset lies beyond the windows that could hold it
};

struct TextPlan {
  std::vector<TextReach> reach;  // by pattern; only the patterns of the pass are meaningful
  std::size_t overlap = 0;
  std::size_t capacity = 0;  // bytes of one window
};

// The plan for `patterns` (those the normalized-text pass tries).
TextPlan PlanTextWindows(const Database& db, std::span<const std::uint32_t> patterns);

// Text lowercased, each run of blanks, tabs, CR, LF and form feeds turned
// into one blank: the form text-target patterns see.
bool IsTextSpace(std::uint8_t b);
bool IsNormalizedText(std::span<const std::uint8_t> text);

class TextNormalizer {
 public:
  explicit TextNormalizer(std::span<const std::uint8_t> text) : text_(text) {}
  // The next window: the last `keep` bytes of `window`, then normalized
  // text up to `capacity` bytes. False when no text is left to add.
  bool NextWindow(std::vector<std::uint8_t>& window, std::size_t keep, std::size_t capacity);
  bool Done() const { return at_ == text_.size(); }
  // Normalized bytes produced so far: the end of the last window.
  std::uint64_t Produced() const { return produced_; }

 private:
  std::span<const std::uint8_t> text_;
  std::size_t at_ = 0;
  bool inSpace_ = false;
  std::uint64_t produced_ = 0;
};

// The whole normalized text, for the patterns no window can decide.
void NormalizeText(std::span<const std::uint8_t> text, std::vector<std::uint8_t>& out);

}  // namespace zq::detail
