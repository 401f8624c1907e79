/*
 * Tests two sources of time: unique_now_ms, whose stamps must increase strictly and stay distinct
 * across threads, and ManualClock, whose wall and steady readings must move together by the amount
 * given to advance.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace quilm {
namespace {

TEST(Time, UniqueStampsIncreaseAcrossThreads) {
  std::vector<int64_t> tight;
  for (int i = 0; i < 1000; ++i) tight.push_back(util::unique_now_ms());
  for (size_t i = 1; i < tight.size(); ++i) ASSERT_LT(tight[i - 1], tight[i]);
  // now_ms() * 1000 brings the clock to the scale of the stamps, where 5'000'000 is five seconds
  // of slack.
  EXPECT_GE(tight[0], util::now_ms() * 1000 - 5'000'000);

  std::vector<std::vector<int64_t>> per(4);
  std::vector<std::thread> ts;
  for (auto& v : per)
    ts.emplace_back([&v] {
      for (int i = 0; i < 2000; ++i) v.push_back(util::unique_now_ms());
    });
  for (auto& t : ts) t.join();
  std::set<int64_t> all;
  for (auto& v : per) all.insert(v.begin(), v.end());
  // Four threads with 2000 stamps each: a single stamp shared by two threads would leave 7999 in
  // the set.
  EXPECT_EQ(all.size(), 8000u);
}

TEST(Time, ManualClockMovesOnlyWhenTold) {
  ManualClock c(1000);
  auto s0 = c.steady();
  EXPECT_EQ(c.wall_ms(), 1000);
  c.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(c.wall_ms(), 1250);
  EXPECT_EQ(c.steady() - s0, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace quilm
