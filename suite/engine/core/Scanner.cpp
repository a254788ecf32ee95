// Scanner: the per-scan side. The prefilter loops live here; everything a
// hit leads to is in Matcher.cpp.
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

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
  // The scan's own copy of the strided atom bitmap: atoms whose signatures
  // have all matched are switched off for the rest of the scan (bits listed
  // in clearedBits, restored when the scan ends), so that a common atom
  // stops costing a table probe once it is done.
  std::vector<std::uint32_t> stridedBitmap;
  std::vector<std::uint32_t> clearedBits;
};

namespace {

// Restores the bitmap bits a scan switched off, however the scan ends.
class BitmapRestorer {
public:
  explicit BitmapRestorer(Scanner::State& state) : state_(state) {}
  ~BitmapRestorer() {
    for (std::uint32_t bit : state_.clearedBits) state_.stridedBitmap[bit >> 5] |= std::uint32_t{1} << (bit & 31);
    state_.clearedBits.clear();
  }
  BitmapRestorer(const BitmapRestorer&) = delete;
  BitmapRestorer& operator=(const BitmapRestorer&) = delete;

private:
  Scanner::State& state_;
};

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
    if (!db_.strided.entries.empty()) ScanStrided();
    if (!db_.pairs2.entries.empty()) ScanPairs<2>(db_.pairs2);
    if (!db_.pairs1.entries.empty()) ScanPairs<1>(db_.pairs1);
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
    if (Pending(index) && matcher_.MatchAnyStart(index)) Matched(index);
  }

  void TryAtom(std::uint32_t index, std::size_t pos, std::uint32_t offset) {
    if (Pending(index) && matcher_.MatchAroundAtom(index, pos, offset)) Matched(index);
  }

  // The hot loop: one multiply, shift and bit test per kAtomStride bytes.
  void ScanStrided() {
    const std::size_t size = buffer_.size();
    if (size < 4) return;
    const std::uint8_t* data = buffer_.data();
    const std::uint32_t* bitmap = state_.stridedBitmap.data();
    const unsigned shift = db_.strided.bitmapShift;
    const std::size_t last = size - 4;
    for (std::size_t i = 0; i <= last; i += kAtomStride) {
      std::uint32_t window;
      std::memcpy(&window, data + i, 4);
      const std::uint32_t bit = (window * kAtomHashMultiplier) >> shift;
      if ((bitmap[bit >> 5] >> (bit & 31)) & 1) [[unlikely]]
        OnStridedAtom(window, i);
    }
  }

  void OnStridedAtom(std::uint32_t window, std::size_t pos) {
    const AtomIndex& index = db_.strided;
    const std::size_t mask = index.table.size() - 1;
    for (std::size_t slot = (window * kAtomHashMultiplier) >> index.tableShift;; slot = (slot + 1) & mask) {
      const AtomSlot& entry = index.table[slot];
      if (entry.count == 0) return;
      if (entry.atom != window) continue;
      bool pending = false;
      for (std::uint32_t k = 0; k < entry.count; ++k) {
        const AtomEntry& candidate = index.entries[entry.first + k];
        TryCandidate(candidate, pos);
        pending = pending || state_.matchedIn[candidate.signature] != state_.generation;
      }
      if (!pending && entry.ownsBit) SwitchOff(window);
      return;
    }
  }

  void SwitchOff(std::uint32_t window) {
    const std::uint32_t bit = (window * kAtomHashMultiplier) >> db_.strided.bitmapShift;
    state_.clearedBits.push_back(bit);  // may throw: then the bit stays on
    state_.stridedBitmap[bit >> 5] &= ~(std::uint32_t{1} << (bit & 31));
  }

  // Candidates whose 8-byte pre-checks fail never reach the matcher; near
  // the end of the buffer the matcher decides alone.
  void TryCandidate(const AtomEntry& candidate, std::size_t pos) {
    if (state_.matchedIn[candidate.signature] == state_.generation) return;
    const std::size_t size = buffer_.size();
    if (size - pos >= 8 && (Load64(pos) & candidate.mask) != candidate.value) return;
    // A tail beyond the buffer's end cannot match; the matcher will say so.
    if (candidate.tailMask != 0 && size - pos >= candidate.tailAt + std::size_t{8} &&
        (Load64(pos + candidate.tailAt) & candidate.tailMask) != candidate.tailValue)
      return;
    TryAtom(candidate.signature, pos, candidate.offset);
  }

  std::uint64_t Load64(std::size_t pos) const {
    std::uint64_t bytes;
    std::memcpy(&bytes, buffer_.data() + pos, 8);
    return bytes;
  }

  template <std::size_t Stride>
  void ScanPairs(const PairIndex& index) {
    const std::size_t size = buffer_.size();
    if (size < 2) return;
    const std::uint8_t* data = buffer_.data();
    const std::uint32_t* bitmap = index.bitmap.data();
    for (std::size_t i = 0; i + 2 <= size; i += Stride) {
      const std::uint32_t key = data[i] | std::uint32_t{data[i + 1]} << 8;
      if (!((bitmap[key >> 5] >> (key & 31)) & 1)) [[likely]]
        continue;
      for (std::uint32_t k = index.first[key]; k < index.first[key + 1]; ++k) TryCandidate(index.entries[k], i);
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
  if (!database_) throw std::invalid_argument("zq::Scanner needs a database");
  state_->matchedIn.assign(database_->signatures.size(), 0);
  state_->memo.Prepare(*database_);
  state_->stridedBitmap = database_->strided.bitmap;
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
  state.memo.ResetForScan();
  {
    BitmapRestorer restorer(state);
    ScanPass(*database_, buffer, state).Run();
  }
  std::sort(state.matched.begin(), state.matched.end());
  for (std::uint32_t index : state.matched) report(database_->names[index]);
  return state.matched.size();
}

}  // namespace zq
