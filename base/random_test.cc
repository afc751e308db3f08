/*
 * Tests that equal seeds give equal draws, whether set in the constructor or by Seed, and that
 * draws stay in [0, n) and reach every value. It also tests that ScriptedRandom returns its script
 * modulo n, then 0.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvex::base {
namespace {

TEST(StdRandomTest, SameSeedSameSequenceAndInRange) {
  StdRandom a(1), b(99);
  b.Seed(1);
  for (int i = 0; i < 100; ++i) {
    const int64_t x = a.Int63n(60);
    EXPECT_EQ(x, b.Int63n(60));
    EXPECT_GE(x, 0);
    EXPECT_LT(x, 60);
  }
  // n = 1 can only draw 0. n = 0 and n = -5 take the early return.
  EXPECT_EQ(a.Int63n(1), 0);
  EXPECT_EQ(a.Int63n(0), 0);
  EXPECT_EQ(a.Int63n(-5), 0);
}

TEST(StdRandomTest, CoversTheWholeRange) {
  StdRandom r(7);
  std::vector<int> seen(10);
  for (int i = 0; i < 1000; ++i) ++seen[static_cast<size_t>(r.Int63n(10))];
  for (int count : seen) EXPECT_GT(count, 0);
}

// Push appends after the constructor's values, so the order is 5, 12, 3 and then the empty-script
// 0.
TEST(ScriptedRandomTest, ReturnsScriptModuloNThenZero) {
  ScriptedRandom r{5, 12};
  r.Push(3);
  EXPECT_EQ(r.Int63n(10), 5);
  // 12 % 10 = 2.
  EXPECT_EQ(r.Int63n(10), 2);
  EXPECT_EQ(r.Int63n(10), 3);
  EXPECT_EQ(r.Int63n(10), 0);
}

}  // namespace
}  // namespace tolvex::base
