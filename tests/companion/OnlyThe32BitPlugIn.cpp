// Linked into the test programs of the companion's client and of passes that
// use it. The companion serves the 32-bit plug-in under WoW64 only: the
// 64-bit plug-in reads every process itself and has none, so in the 64-bit
// build each of these tests is reported as skipped, with that reason.
#include <gtest/gtest.h>

#ifdef _WIN64
namespace {

class SkipEveryTest final : public ::testing::EmptyTestEventListener {
 public:
  // A skip recorded as the test starts: the test's result then says skipped,
  // and its body is not run (its fixture's SetUp still is).
  void OnTestStart(const ::testing::TestInfo&) override {
    GTEST_SKIP() << "the companion serves the 32-bit plug-in only; the 64-bit plug-in reads every process itself";
  }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipEveryTest);
  return true;
}();

}  // namespace
#endif
