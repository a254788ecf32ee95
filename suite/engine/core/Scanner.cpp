// Scanner: the per-scan side. The prefilter loops live here; everything a
// hit leads to is in Matcher.cpp.
#include <algorithm>
#include <bit>
#include <cstring>

#include "Database.h"
#include "Matcher.h"

namespace zq {

using namespace detail;

static_assert(std::endian::native == std::endian::little,
              "atoms are compared as little-endian 32-bit words");

struct Scanner::State {
  // generation of the scan in which each signature last matched, so a
  // signature is verified and reported at most once per scan.
  std::vector<std::uint32_t> matchedIn;
  std::uint32_t generation = 0;
  std::vector<std::uint32_t> matched;
  MatchMemo memo;
};

namespace {

bool IsPeImage(std::span<const std::uint8_t> b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return false;
  const std::uint32_t lfanew = b[0x3C] | b[0x3D] << 8 | b[0x3E] << 16 | std::uint32_t{b[0x3F]} << 24;
  return lfanew <= b.size() - 4 && std::memcmp(b.data() + lfanew, "PE\0\0", 4) == 0;
}

class ScanPass {
public:
  ScanPass(const Database& db, std::span<const std::uint8_t> buffer, Scanner::State& state)
      : db_(db), buffer_(buffer), state_(state), matcher_(db, buffer, state.memo),
        isPe_(IsPeImage(buffer)) {}

  void Run() {
    for (std::uint32_t index : db_.anchoredSignatures) TryWhole(index);
    for (std::uint32_t index : db_.exhaustiveSignatures) TryWhole(index);
    if (!db_.atomSignatures.empty()) ScanAtom4();
    if (!db_.shortSignatures.empty()) ScanShortAtoms();
  }

private:
  bool Pending(std::uint32_t index) const {
    return state_.matchedIn[index] != state_.generation &&
           (db_.signatures[index].targetType == 0 || isPe_);
  }

  void Matched(std::uint32_t index) {
    state_.matchedIn[index] = state_.generation;
    state_.matched.push_back(index);
  }

  void TryWhole(std::uint32_t index) {
    if (Pending(index) && matcher_.MatchAnyStart(db_.signatures[index])) Matched(index);
  }

  void TryAtom(std::uint32_t index, std::size_t pos) {
    if (Pending(index) && matcher_.MatchAroundAtom(db_.signatures[index], pos)) Matched(index);
  }

  // The hot loop: one multiply, shift and bit test per buffer byte.
  void ScanAtom4() {
    const std::size_t size = buffer_.size();
    if (size < 4) return;
    const std::uint8_t* data = buffer_.data();
    const std::uint32_t* bitmap = db_.atomBitmap.data();
    const unsigned shift = db_.bitmapShift;
    const std::size_t last = size - 4;
    for (std::size_t i = 0; i <= last; ++i) {
      std::uint32_t window;
      std::memcpy(&window, data + i, 4);
      const std::uint32_t bit = (window * kAtomHashMultiplier) >> shift;
      if ((bitmap[bit >> 5] >> (bit & 31)) & 1) [[unlikely]]
        OnAtom4(window, i);
    }
  }

  void OnAtom4(std::uint32_t window, std::size_t pos) {
    const std::size_t mask = db_.atomTable.size() - 1;
    for (std::size_t slot = (window * kAtomHashMultiplier) >> db_.tableShift;; slot = (slot + 1) & mask) {
      const AtomSlot& entry = db_.atomTable[slot];
      if (entry.count == 0) return;
      if (entry.atom != window) continue;
      for (std::uint32_t k = 0; k < entry.count; ++k) TryAtom(db_.atomSignatures[entry.first + k], pos);
      return;
    }
  }

  void ScanShortAtoms() {
    const std::size_t size = buffer_.size();
    if (size < 2) return;
    const std::uint8_t* data = buffer_.data();
    const std::uint32_t* bitmap = db_.shortBitmap.data();
    for (std::size_t i = 0; i + 2 <= size; ++i) {
      const std::uint32_t key = data[i] | std::uint32_t{data[i + 1]} << 8;
      if (!((bitmap[key >> 5] >> (key & 31)) & 1)) continue;
      for (std::uint32_t k = db_.shortFirst[key]; k < db_.shortFirst[key + 1]; ++k) {
        const std::uint32_t index = db_.shortSignatures[k];
        const SignatureInfo& sig = db_.signatures[index];
        if (sig.atomLength == 3 && (i + 2 >= size || data[i + 2] != (sig.atomValue >> 16 & 0xFF))) continue;
        TryAtom(index, i);
      }
    }
  }

  const Database& db_;
  std::span<const std::uint8_t> buffer_;
  Scanner::State& state_;
  Matcher matcher_;
  const bool isPe_;
};

}  // namespace

Scanner::Scanner(std::shared_ptr<const Database> database)
    : database_(std::move(database)), state_(std::make_unique<State>()) {
  state_->matchedIn.assign(database_->signatures.size(), 0);
}

Scanner::~Scanner() = default;

const Database& Scanner::GetDatabase() const { return *database_; }

std::size_t Scanner::Scan(std::span<const std::uint8_t> buffer, const ReportFn& report) {
  State& state = *state_;
  if (++state.generation == 0) {  // wrapped: forget every earlier scan
    std::fill(state.matchedIn.begin(), state.matchedIn.end(), 0);
    state.generation = 1;
  }
  state.matched.clear();
  ScanPass(*database_, buffer, state).Run();
  std::sort(state.matched.begin(), state.matched.end());
  for (std::uint32_t index : state.matched) report(database_->names[index]);
  return state.matched.size();
}

}  // namespace zq
