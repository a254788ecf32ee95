// The prefilter kernels: every instruction-set version this CPU runs must
// find exactly the positions the plain version finds, at every alignment and
// up to the last byte of the buffer; run ends are found exactly; and a scan
// finds signatures through the run-end index wherever the run lies.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "Database.h"
#include "Prefilter.h"

namespace {

using zq::detail::FilterView;
using zq::detail::FindCandidatesFn;
using zq::detail::PrefilterKernels;

std::vector<std::uint32_t> Find(FindCandidatesFn find, const std::vector<std::uint8_t>& data, std::size_t first,
                                std::size_t last, FilterView filter) {
  std::vector<std::uint32_t> out(last - first + 64);
  out.resize(find(data.data(), data.size(), first, last, filter, out.data()));
  return out;
}

// Data with the shapes real buffers have: runs of one byte (which also
// give long runs of equal windows), and random bytes.
std::vector<std::uint8_t> MixedData(std::size_t size, std::mt19937& rng) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t at = 0; at < size;) {
    const std::size_t run = std::min<std::size_t>(size - at, 1 + rng() % 24);
    const auto value = static_cast<std::uint8_t>(rng());
    const bool same = rng() % 3 == 0;
    for (std::size_t k = 0; k < run; ++k) data[at + k] = same ? value : static_cast<std::uint8_t>(rng());
    at += run;
  }
  return data;
}

// Words a filter read with `wordShift` has.
std::size_t FilterWords(unsigned wordShift) { return std::size_t{1} << (32 - wordShift); }

// A filter with about `density` of its bits set.
std::vector<std::uint32_t> RandomWords(unsigned wordShift, double density, std::mt19937& rng) {
  std::vector<std::uint32_t> words(FilterWords(wordShift));
  std::bernoulli_distribution set(density);
  for (auto& word : words)
    for (unsigned bit = 0; bit < 32; ++bit) word |= std::uint32_t{set(rng)} << bit;
  return words;
}

struct KernelCase {
  const char* name;
  FindCandidatesFn PrefilterKernels::*kernel;
  unsigned width;
  unsigned stride;
  unsigned wordShift;
};

const KernelCase kKernels[] = {
    {"four4", &PrefilterKernels::four4, 4, 4, 18},
    {"eight4", &PrefilterKernels::eight4, 8, 4, 20},
    {"eight1", &PrefilterKernels::eight1, 8, 1, 22},
};

TEST(Prefilter, EveryInstructionSetFindsWhatThePlainVersionFinds) {
  std::mt19937 rng(20261215);
  const auto supported = zq::detail::SupportedPrefilterKernels();
  ASSERT_GE(supported.size(), 2u) << "plain and SSE2 always run";
  ASSERT_STREQ(supported[0]->name, "plain");
  for (const KernelCase& kernel : kKernels) {
    for (double density : {0.02, 0.3, 0.9}) {
      const auto words = RandomWords(kernel.wordShift, density, rng);
      const FilterView filter{words.data(), kernel.wordShift};
      for (std::size_t size : {0, 1, 7, 8, 15, 16, 17, 31, 33, 40, 47, 64, 100, 1000, 4099}) {
        const auto data = MixedData(size, rng);
        for (std::size_t first : {0, 1, 2, 3, 4, 13}) {
          for (std::size_t trim : {0, 1, 5, 16}) {
            if (first > size || size - first < trim) continue;
            const std::size_t last = size - trim;
            const auto expected = Find(supported[0]->*kernel.kernel, data, first, last, filter);
            for (const PrefilterKernels* set : supported.subspan(1))
              ASSERT_EQ(Find(set->*kernel.kernel, data, first, last, filter), expected)
                  << set->name << " " << kernel.name << " density " << density << " size " << size << " first " << first
                  << " last " << last;
          }
        }
      }
    }
  }
}

// The combined window and pair loop finds the windows the plain loop finds
// and every pair at the stride, for every pair stride, wherever the range
// starts and the pairs end.
TEST(Prefilter, WindowsWithPairsFindWhatEachFindsAlone) {
  std::mt19937 rng(20261216);
  constexpr unsigned kWordShift = 18;
  const auto words = RandomWords(kWordShift, 0.3, rng);
  const FilterView filter{words.data(), kWordShift};
  std::vector<std::uint8_t> keys(65536);
  for (auto& key : keys) key = rng() % 8 == 0;
  for (unsigned stride = zq::detail::kMinPairStride; stride <= zq::detail::kMaxPairStride; ++stride) {
    for (std::size_t size : {1, 2, 40, 97, 200, 1000, 4099}) {
      const auto data = MixedData(size, rng);
      for (std::size_t first : {0, 1, 3, 13}) {
        for (std::size_t trim : {0, 1, 7}) {
          if (first >= size || size - first <= trim) continue;
          const std::size_t last = size - trim;
          const std::size_t pairLast = std::min(last + trim / 2, size - 1);
          const auto windows = Find(zq::detail::PlainFindCandidates(4, 4), data, first, last, filter);
          std::vector<std::uint32_t> pairs;
          for (std::size_t at = first; at < pairLast; at += stride)
            if (keys[data[at] | data[at + 1] << 8] != 0) pairs.push_back(static_cast<std::uint32_t>(at - first));
          for (const PrefilterKernels* set : zq::detail::SupportedPrefilterKernels()) {
            std::vector<std::uint32_t> foundWindows(size + 64), foundPairs(size + 64);
            zq::detail::PairSweep sweep{keys.data(), pairLast, foundPairs.data()};
            foundWindows.resize(set->fourWithPairs[stride - zq::detail::kMinPairStride](
                data.data(), size, first, last, filter, foundWindows.data(), sweep));
            foundPairs.resize(sweep.count);
            ASSERT_EQ(foundWindows, windows)
                << set->name << " stride " << stride << " size " << size << " first " << first << " last " << last;
            ASSERT_EQ(foundPairs, pairs) << set->name << " stride " << stride << " size " << size << " first " << first
                                         << " pairs end " << pairLast;
          }
        }
      }
    }
  }
}

TEST(Prefilter, PlainVersionHonoursStrideRangeAndEnd) {
  // A filter that passes everything shows which positions are looked at.
  const std::vector<std::uint8_t> data(23, 0x41);
  for (const KernelCase& kernel : kKernels) {
    const std::vector<std::uint32_t> all(FilterWords(kernel.wordShift), 0xFFFFFFFFu);
    const FilterView filter{all.data(), kernel.wordShift};
    const auto found = Find(zq::detail::SupportedPrefilterKernels()[0]->*kernel.kernel, data, 3, 22, filter);
    std::vector<std::uint32_t> expected;
    for (std::size_t at = 3; at < 22 && at + kernel.width <= data.size(); at += kernel.stride)
      expected.push_back(static_cast<std::uint32_t>(at - 3));
    EXPECT_EQ(found, expected) << kernel.name;
  }
}

TEST(Prefilter, RunEndsAreTheWindowsOfSevenEqualBytesAndADifferentOne) {
  std::mt19937 rng(7);
  const std::vector<std::uint32_t> all(FilterWords(20), 0xFFFFFFFFu);
  const FilterView filter{all.data(), 20};
  for (int round = 0; round < 200; ++round) {
    const auto data = MixedData(1 + rng() % 300, rng);
    const std::size_t first = rng() % 20 < data.size() ? rng() % 20 : 0;
    const std::size_t last = data.size() - std::min<std::size_t>(data.size() - first, rng() % 10);
    std::vector<std::uint32_t> expected;
    for (std::size_t at = first; at < last && at + 8 <= data.size(); ++at) {
      bool end = data[at + 7] != data[at];
      for (int k = 1; k < 7; ++k) end = end && data[at + k] == data[at];
      if (end) expected.push_back(static_cast<std::uint32_t>(at - first));
    }
    for (const zq::detail::PrefilterKernels* set : zq::detail::SupportedPrefilterKernels())
      ASSERT_EQ(Find(set->runEnds, data, first, last, filter), expected) << set->name << " round " << round;
  }
}

// Signatures that reach into padding and end with one distinctive byte are
// found through where the run ends: at every alignment, across the scan's
// chunk boundary and at the very end of the buffer, and not when the run is
// a byte short.
TEST(Prefilter, ScanFindsPaddingSignaturesWhereverTheRunEnds) {
  auto db = zqtest::LoadOrDie("Pad.Zero:0:*:00000000000000000000e7\nPad.Int3:0:*:cccccccccccccccccccc5d\n");
  ASSERT_TRUE(db);
  zq::Scanner scanner(db);
  for (std::size_t size : {64, 16384 + 64}) {
    for (std::size_t at : {0, 1, 2, 3, 5, 16370, 16375, 16380, 16384}) {
      for (std::size_t run : {9, 10, 30}) {
        if (at + run + 1 > size) continue;
        for (std::uint8_t pad : {0x00, 0xCC}) {
          std::vector<std::uint8_t> data = zqtest::Filler(size, 0x41);
          std::memset(data.data() + at, pad, run);
          data[at + run] = pad == 0 ? 0xE7 : 0x5D;
          const std::vector<std::string> want{pad == 0 ? "Pad.Zero" : "Pad.Int3"};
          EXPECT_EQ(zqtest::ScanNames(scanner, data), run >= 10 ? want : std::vector<std::string>{})
              << "size " << size << " at " << at << " run " << run << " pad " << int{pad};
          // The same at the very end of the buffer.
          std::vector<std::uint8_t> tail(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at + run + 1));
          EXPECT_EQ(zqtest::ScanNames(scanner, tail), run >= 10 ? want : std::vector<std::string>{})
              << "at the end, at " << at << " run " << run;
        }
      }
    }
  }
}

}  // namespace
