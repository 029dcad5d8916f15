// The token buckets behind the server's rate limits, on a clock of the
// test's own.
#include <gtest/gtest.h>

#include "signal/rate_limit.h"

namespace zevrin::signal {
namespace {

using namespace std::chrono_literals;

const SteadyClock::time_point t0 = SteadyClock::time_point{} + 1000h;

TEST(RateLimit, BurstThenOneTokenPerInterval) {
  RateLimit lim({3, 10s});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lim.take("a", t0).ok) << i;
  auto v = lim.take("a", t0);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.retryAfter, 10s);
  EXPECT_TRUE(lim.take("b", t0).ok) << "each key has its own bucket";
  EXPECT_FALSE(lim.take("a", t0 + 9s).ok);
  EXPECT_EQ(lim.take("a", t0 + 9s).retryAfter, 1s);
  EXPECT_TRUE(lim.take("a", t0 + 10s).ok);
  EXPECT_FALSE(lim.take("a", t0 + 10s).ok);
  // A long pause refills up to the burst, not beyond.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lim.take("a", t0 + 1h).ok) << i;
  EXPECT_FALSE(lim.take("a", t0 + 1h).ok);
  // A token given back can be spent again.
  lim.giveBack("a");
  EXPECT_TRUE(lim.take("a", t0 + 1h).ok);
  EXPECT_FALSE(lim.take("a", t0 + 1h).ok);
}

TEST(RateLimit, ZeroBurstIsNoLimit) {
  RateLimit lim({0, 1h});
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(lim.take("a", t0).ok);
  TokenBucket b;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(b.take({0, 1h}, t0));
}

TEST(RateLimit, RefusalsAreReportedOnceAMinute) {
  RateLimit lim({1, 1h});
  ASSERT_TRUE(lim.take("a", t0).ok);
  auto first = lim.take("a", t0);
  EXPECT_TRUE(first.report);
  EXPECT_EQ(first.refused, 1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(lim.take("a", t0 + 30s).report);
  auto later = lim.take("a", t0 + 61s);
  EXPECT_TRUE(later.report);
  EXPECT_EQ(later.refused, 6) << "the five unreported ones and this one";
}

TEST(RateLimit, FullBucketsAreForgotten) {
  RateLimit lim({2, 1s});
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(lim.take("k" + std::to_string(i), t0).ok);
  EXPECT_GE(lim.size(), 4000u);
  // Later, every bucket is full again and a new key prunes them.
  ASSERT_TRUE(lim.take("new", t0 + 1min).ok);
  EXPECT_LT(lim.size(), 10u);
}

}  // namespace
}  // namespace zevrin::signal
