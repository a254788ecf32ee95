// The heap a scan allocates must not grow with the data: crafted data of any
// size gets per-scan state sized by the signatures alone. Every allocation of
// this test program is counted through a replaced operator new, so this
// binary is built without sanitizers (they bring their own allocator).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "EngineTestSupport.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> bytesAllocated{0};

void* Allocate(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) bytesAllocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Bytes allocated by one scan of `data` by a fresh scanner.
std::size_t ScanAllocation(const std::shared_ptr<const zq::Database>& db, const std::vector<std::uint8_t>& data) {
  zq::Scanner scanner(db);
  bytesAllocated = 0;
  counting = true;
  scanner.Scan(data, [](std::string_view) {});
  counting = false;
  return bytesAllocated;
}

std::vector<std::uint8_t> Repeat(const char* unitHex, std::size_t size) {
  const auto unit = zqtest::Hex(unitHex);
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = unit[i % unit.size()];
  return data;
}

struct HostileCase {
  const char* pattern;
  const char* unit;  // repeated to fill the buffer
};

// Near-misses repeated over the whole buffer: text already in normalized
// form, text with capitals (which the pattern's own capitals rule out of the
// normalized-text pass), and binary data.
constexpr HostileCase kCases[] = {
    {"4?{0-1073741823}?5", "40"},
    {"6162{0-65535}6162{0-65535}6163", "61626262"},
    {"4142{0-65535}4142{0-65535}4143", "41424242"},
    {"4142{0-65535}4142{0-65535}4143", "41424200"},
};

TEST(ScanMemory, DoesNotGrowWithTheData) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const HostileCase& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " over " + c.unit);
    const auto db = zqtest::LoadOrDie(std::string("Hostile:0:*:") + c.pattern);
    ASSERT_TRUE(db);
    const std::size_t small = ScanAllocation(db, Repeat(c.unit, kMiB));
    const std::size_t large = ScanAllocation(db, Repeat(c.unit, 16 * kMiB));
    EXPECT_LT(small, 64 * 1024);
    EXPECT_LE(large, small + 1024);
  }
}

// Text that needs normalizing (capitals, runs of white space) is normalized
// one window at a time, not copied whole: the scan holds one window (1 MiB
// and the overlap) whatever the size of the text.
TEST(ScanMemory, NormalizedTextDoesNotGrowWithTheData) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const auto db = zqtest::LoadOrDie("Text:7:*:6162{0-65535}6162{0-65535}6163\nAny:0:*:61626364\n");
  ASSERT_TRUE(db);
  for (const char* unit : {"41424242", "41620d0a2020"}) {
    SCOPED_TRACE(unit);
    const std::size_t small = ScanAllocation(db, Repeat(unit, 4 * kMiB));
    const std::size_t large = ScanAllocation(db, Repeat(unit, 32 * kMiB));
    EXPECT_LT(small, 2 * kMiB);
    EXPECT_LE(large, small + 1024);
  }
}

}  // namespace
