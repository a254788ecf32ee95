#include "TextWindows.h"

#include <algorithm>

namespace zq::detail {
namespace {

// New text per window, and the most a window keeps of the one before: the
// window is the memory of a text scan, and with it the per-window work (the
// offset windows resolved again, decided patterns marked again) is spread
// over a megabyte.
constexpr std::size_t kWindowStep = std::size_t{1} << 20;
constexpr std::size_t kMaxOverlap = std::size_t{256} << 10;
// Atoms and the prefilter's pre-check windows are no longer than this.
constexpr std::size_t kMinOverlap = 64;
constexpr std::uint64_t kEndless = ~std::uint64_t{0};

// Bytes from the start of a match to its end at most (kEndless: no bound).
std::uint64_t LongestMatch(const Database& db, const SignatureInfo& sig) {
  std::uint64_t span = 0;
  for (std::uint32_t s = 0; s < sig.segmentCount; ++s) {
    const SegmentInfo& segment = db.segments[sig.firstSegment + s];
    if (s > 0 && segment.gapMax == kUnbounded) return kEndless;
    span += segment.length + (s > 0 ? segment.gapMax : 0);
  }
  return span;
}

bool Anchorless(const SignatureInfo& sig) { return !sig.relative && sig.offsetMin == 0 && sig.offsetMax == kEndless; }

// Offsets relative to headers that text never has (PE, ELF, Mach-O): they
// resolve in no window and never match.
bool NeverResolvedOnText(const OffsetSpec& offset) {
  return offset.kind != OffsetKind::Anywhere && offset.kind != OffsetKind::Absolute &&
         offset.kind != OffsetKind::EndOfFile;
}

// Bytes before the end of the data where a match anchored to the end may
// start at the earliest.
std::uint64_t ReachFromEnd(const SignatureInfo& sig, std::uint64_t longest) {
  std::uint64_t reach = kEndless;
  if (sig.offset.kind == OffsetKind::EndOfFile) reach = std::uint64_t{sig.offset.value} + sig.offset.back;
  if (sig.offset.atEnd) reach = std::min(reach, longest);
  return reach;
}

bool CountedFromEnd(const SignatureInfo& sig) {
  return sig.relative && (sig.offset.kind == OffsetKind::EndOfFile || sig.offset.atEnd);
}

}  // namespace

TextPlan PlanTextWindows(const Database& db, std::span<const std::uint32_t> patterns) {
  TextPlan plan;
  plan.reach.assign(db.signatures.size(), TextReach::Anywhere);
  std::uint64_t overlap = kMinOverlap;
  for (std::uint32_t index : patterns) {
    const SignatureInfo& sig = db.signatures[index];
    if (sig.relative && NeverResolvedOnText(sig.offset)) continue;
    const std::uint64_t longest = LongestMatch(db, sig);
    const std::uint64_t need = CountedFromEnd(sig) ? ReachFromEnd(sig, longest) : Anchorless(sig) ? longest : 0;
    if (need <= kMaxOverlap) overlap = std::max(overlap, need);
    // Every segment of a pattern left to the whole text still fits a window.
    for (std::uint32_t s = 0; s < sig.segmentCount; ++s)
      overlap = std::max<std::uint64_t>(overlap, db.segments[sig.firstSegment + s].length);
  }
  plan.overlap = static_cast<std::size_t>(std::min<std::uint64_t>(overlap, kMaxOverlap));
  plan.capacity = kWindowStep + plan.overlap;
  for (std::uint32_t index : patterns) {
    const SignatureInfo& sig = db.signatures[index];
    if (sig.relative && NeverResolvedOnText(sig.offset)) continue;
    const std::uint64_t longest = LongestMatch(db, sig);
    TextReach& reach = plan.reach[index];
    if (CountedFromEnd(sig)) {
      reach = ReachFromEnd(sig, longest) <= plan.overlap ? TextReach::LastWindow : TextReach::WholeText;
    } else if (Anchorless(sig)) {
      reach = longest <= plan.overlap ? TextReach::Anywhere : TextReach::Unbounded;
    } else {
      // Counted from the start: the match lies below its last start plus its length.
      const std::uint64_t lastStart = sig.relative ? std::uint64_t{sig.offset.value} + sig.offset.shift : sig.offsetMax;
      const bool inFirst = longest != kEndless && lastStart <= plan.capacity && longest <= plan.capacity - lastStart;
      reach = inFirst ? TextReach::FirstWindow : TextReach::WholeText;
    }
  }
  return plan;
}

bool IsTextSpace(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == '\f'; }

bool IsNormalizedText(std::span<const std::uint8_t> text) {
  bool inSpace = false;
  for (std::uint8_t b : text) {
    const bool space = IsTextSpace(b);
    if ((b >= 'A' && b <= 'Z') || (space && (b != ' ' || inSpace))) return false;
    inSpace = space;
  }
  return true;
}

bool TextNormalizer::NextWindow(std::vector<std::uint8_t>& window, std::size_t keep, std::size_t capacity) {
  if (Done()) return false;
  keep = std::min(keep, window.size());
  window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
  while (at_ < text_.size() && window.size() < capacity) {
    const std::uint8_t b = text_[at_++];
    const bool space = IsTextSpace(b);
    if (space) {
      if (!inSpace_) window.push_back(' ');
    } else {
      window.push_back(b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b - 'A' + 'a') : b);
    }
    inSpace_ = space;
  }
  // White space that only continues a run adds nothing: passed over here,
  // so that Done() tells the last window as it is made.
  while (inSpace_ && at_ < text_.size() && IsTextSpace(text_[at_])) ++at_;
  produced_ += window.size() - keep;
  return window.size() > keep;
}

void NormalizeText(std::span<const std::uint8_t> text, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(text.size());
  TextNormalizer(text).NextWindow(out, 0, text.size());
}

}  // namespace zq::detail
