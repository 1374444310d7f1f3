#include "tavrine_core/timing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace tavrine_core {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// A clock that moves only when a test moves it.
nanoseconds fake_clock{0};
MonotonicTime fake_now() noexcept { return MonotonicTime(fake_clock); }

class TimingSetTest : public ::testing::Test {
 protected:
  TimingSetTest() { fake_clock = nanoseconds(1'000'000); }
  static void pass(nanoseconds d) { fake_clock += d; }

  // Runs `name` once for `d`.
  static void run(TimingSet& set, std::string_view name, nanoseconds d) {
    set.start(name);
    pass(d);
    ASSERT_TRUE(set.stop(name).ok());
  }
};

// Catches a moving average divided by the number of samples rather than the
// window, a Welford update with the wrong mean, and a maximum that counts the
// first run.
TEST_F(TimingSetTest, StatisticsOfThreeRuns) {
  TimingSet set(&fake_now);
  run(set, "deskew", microseconds(10));
  EXPECT_EQ(set.find("deskew")->max_duration, nanoseconds(0));
  run(set, "deskew", microseconds(20));
  EXPECT_EQ(set.find("deskew")->max_duration, microseconds(20));
  run(set, "deskew", microseconds(30));

  const Evaluation& e = *set.find("deskew");
  EXPECT_EQ(e.count, 3U);
  EXPECT_EQ(e.average, 6.0);
  EXPECT_EQ(e.mean, 20.0);
  EXPECT_EQ(e.m2, 200.0);
  EXPECT_EQ(e.last_duration, microseconds(30));
  EXPECT_EQ(e.max_duration, microseconds(30));
  EXPECT_EQ(e.total_duration, microseconds(60));
  EXPECT_FALSE(e.running);
}

// Catches a sample window that keeps more than ten samples or an average that
// does not drop the oldest; samples are whole microseconds, rounded down.
TEST_F(TimingSetTest, MovingAverageKeepsTheLastTenSamples) {
  TimingSet set(&fake_now);
  for (int k = 1; k <= 12; ++k) run(set, "imu_pre", microseconds(k) + nanoseconds(999));
  const Evaluation& e = *set.find("imu_pre");
  const std::vector<double> expected = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(std::vector<double>(e.samples.begin(), e.samples.end()), expected);
  EXPECT_DOUBLE_EQ(e.average, std::accumulate(expected.begin(), expected.end(), 0.0) / 10.0);
  EXPECT_EQ(e.count, 12U);
}

// Catches a restart that counts a run or keeps the time before it, a stop of
// a stopped span that fails or records zero, and an unknown name that is
// silently accepted.
TEST_F(TimingSetTest, RestartsRepeatedStopsAndUnknownNames) {
  TimingSet set(&fake_now);
  set.start("ekf_correct");
  pass(microseconds(50));
  set.start("ekf_correct");  // restart: the 50 us are dropped
  pass(microseconds(7));
  ASSERT_TRUE(set.stop("ekf_correct").ok());
  EXPECT_EQ(set.find("ekf_correct")->count, 1U);
  EXPECT_EQ(set.find("ekf_correct")->last_duration, microseconds(7));

  pass(microseconds(100));  // not running: nothing accumulates
  ASSERT_TRUE(set.stop("ekf_correct").ok());
  EXPECT_EQ(set.find("ekf_correct")->count, 2U);
  EXPECT_EQ(set.find("ekf_correct")->total_duration, microseconds(14));

  const platform::Status missing = set.stop("map_update");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Evaluation not found");
  EXPECT_EQ(set.evaluations().size(), 1U);
}

// Catches nested spans that share time instead of each receiving the full
// time between its own start and stop.
TEST_F(TimingSetTest, NestedSpansEachGetTheirFullTime) {
  TimingSet set(&fake_now);
  set.start("ekf_correct");
  pass(microseconds(5));
  set.start("ekf_correct/it");
  pass(microseconds(20));
  ASSERT_TRUE(set.stop("ekf_correct/it").ok());
  pass(microseconds(3));
  ASSERT_TRUE(set.stop("ekf_correct").ok());
  EXPECT_EQ(set.find("ekf_correct")->last_duration, microseconds(28));
  EXPECT_EQ(set.find("ekf_correct/it")->last_duration, microseconds(20));
  EXPECT_EQ(set.evaluations()[0].span_name, "ekf_correct");
  EXPECT_EQ(set.evaluations()[1].span_name, "ekf_correct/it");
}

// Catches a merge that adds statistics instead of replacing them, that
// overwrites a running span, that drops spans this set lacks, or that lets a
// stopped span take over the other's running flag.
TEST_F(TimingSetTest, MergeReplacesStoppedAddsToRunningAndAppendsNew) {
  TimingSet other(&fake_now);
  run(other, "deskew", microseconds(40));
  run(other, "deskew", microseconds(60));
  run(other, "map_update", microseconds(9));
  other.start("ekf_correct");
  pass(microseconds(4));
  other.start("imu_pre");  // both left running: accumulated 4 us and 0 us
  pass(microseconds(1));

  TimingSet set(&fake_now);
  run(set, "deskew", microseconds(1000));
  set.start("map_update");
  pass(microseconds(2));
  set.merge(other);  // advances: map_update has 2 us, then adds the other's 9

  const Evaluation& deskew = *set.find("deskew");
  EXPECT_EQ(deskew.count, 2U);
  EXPECT_EQ(deskew.total_duration, microseconds(100));
  EXPECT_EQ(deskew.mean, 50.0);
  EXPECT_FALSE(deskew.running);

  const Evaluation& map_update = *set.find("map_update");
  EXPECT_TRUE(map_update.running);
  EXPECT_EQ(map_update.accumulated, microseconds(11));
  EXPECT_EQ(map_update.count, 0U);

  ASSERT_EQ(set.evaluations().size(), 4U);
  EXPECT_EQ(set.evaluations()[2].span_name, "ekf_correct");
  EXPECT_TRUE(set.evaluations()[2].running);
  EXPECT_EQ(set.evaluations()[2].accumulated, microseconds(4));
  EXPECT_EQ(set.evaluations()[3].span_name, "imu_pre");

  // Merged running spans keep accumulating in this set.
  pass(microseconds(10));
  ASSERT_TRUE(set.stop("ekf_correct").ok());
  EXPECT_EQ(set.find("ekf_correct")->last_duration, microseconds(14));

  // A stopped span that takes over a running one's statistics stays stopped.
  TimingSet stopped(&fake_now);
  run(stopped, "imu_pre", microseconds(3));
  stopped.merge(other);
  EXPECT_FALSE(stopped.find("imu_pre")->running);
  EXPECT_EQ(stopped.find("imu_pre")->count, 0U);
  pass(microseconds(10));
  stopped.start("deskew");  // an event: a running imu_pre would grow here
  EXPECT_EQ(stopped.find("imu_pre")->accumulated, nanoseconds(0));
}

// Catches an unchecked (signed, overflowing) sum of durations: a stopped
// span stopped again adds its last run to the total once more.
TEST_F(TimingSetTest, DurationOverflowIsReported) {
  TimingSet set(&fake_now);
  run(set, "deskew", nanoseconds(std::numeric_limits<nanoseconds::rep>::max() / 2 + 1));
  EXPECT_THROW(static_cast<void>(set.stop("deskew")), std::overflow_error);
}

}  // namespace
}  // namespace tavrine_core
