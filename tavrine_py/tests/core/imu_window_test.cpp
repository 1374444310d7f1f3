#include "core/imu_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tavrine_py {
namespace {

brisel::ImuMessage at(std::int32_t sec, std::uint32_t nanosec) {
  brisel::ImuMessage m;
  m.stamp = {sec, nanosec};
  return m;
}

brisel::ImuMessage at(double t) {
  const double whole = std::floor(t);
  return at(static_cast<std::int32_t>(whole),
            static_cast<std::uint32_t>(std::lround((t - whole) * 1e9)));
}

std::vector<double> times(const std::vector<brisel::ImuMessage>& batch) {
  std::vector<double> out;
  for (const auto& m : batch) out.push_back(m.stamp.seconds());
  return out;
}

// Catches a window that forwards held samples, hands over the sample that
// closes it, or hands over more than once.
TEST(ImuWindow, HoldsThenHandsOverOnceAndForwards) {
  ImuInitBuffer window(0.1);
  for (double t : {10.00, 10.05, 10.09}) {
    const ImuWindowStep step = window.push(at(t));
    EXPECT_FALSE(step.forward);
    EXPECT_FALSE(step.batch);
  }
  const ImuWindowStep closing = window.push(at(10.15));
  ASSERT_TRUE(closing.batch);
  EXPECT_EQ(times(*closing.batch), (std::vector<double>{10.00, 10.05, 10.09}));
  EXPECT_TRUE(closing.forward);
  const ImuWindowStep later = window.push(at(10.16));
  EXPECT_TRUE(later.forward);
  EXPECT_FALSE(later.batch);
  // After the hand-over even an old sample passes straight on.
  EXPECT_TRUE(window.push(at(1.0)).forward);
}

// Catches a window end computed other than as the double difference: 10.1
// minus 10.0 is slightly below 0.1, so that sample is still held.
TEST(ImuWindow, ClosesOnTheComputedDifference) {
  ImuInitBuffer window(0.1);
  window.push(at(10, 0));
  EXPECT_FALSE(window.push(at(10, 100000000)).forward);
}

// Catches an older sample that does not restart the window, or an equal one
// that does.
TEST(ImuWindow, OlderSampleRestartsEqualOneDoesNot) {
  ImuInitBuffer window(0.1);
  window.push(at(10.0));
  window.push(at(10.05));
  EXPECT_FALSE(window.push(at(9.5)).forward);  // restart: 10.0 and 10.05 discarded
  EXPECT_FALSE(window.push(at(9.5)).forward);  // equal: held, no restart
  EXPECT_FALSE(window.push(at(9.59)).forward);
  const ImuWindowStep step = window.push(at(9.61));  // the window now ends near 9.6
  ASSERT_TRUE(step.batch);
  EXPECT_EQ(times(*step.batch), (std::vector<double>{9.5, 9.5, 9.59}));
}

// Catches a zero or negative window that holds its first sample back or
// calls the initialisation twice.
TEST(ImuWindow, NonPositiveWindowHandsOverTheFirstSampleAlone) {
  for (double w : {0.0, -1.0}) {
    ImuInitBuffer window(w);
    const ImuWindowStep first = window.push(at(5.0));
    ASSERT_TRUE(first.batch);
    EXPECT_EQ(times(*first.batch), (std::vector<double>{5.0}));
    EXPECT_TRUE(first.forward);
    const ImuWindowStep second = window.push(at(5.1));
    EXPECT_FALSE(second.batch);
    EXPECT_TRUE(second.forward);
  }
}

// Catches a refused batch that is lost (or duplicated) instead of being
// collected again with the sample that closed the window.
TEST(ImuWindow, RefusedBatchKeepsCollecting) {
  ImuInitBuffer window(0.1);
  window.push(at(1.0));
  window.push(at(1.05));
  const brisel::ImuMessage closing = at(1.2);
  ImuWindowStep step = window.push(closing);
  ASSERT_TRUE(step.batch);
  window.reopen(std::move(*step.batch), closing);
  EXPECT_TRUE(window.collecting());
  step = window.push(at(1.3));
  ASSERT_TRUE(step.batch);
  EXPECT_EQ(times(*step.batch), (std::vector<double>{1.0, 1.05, 1.2}));

  ImuInitBuffer immediate(0.0);
  const brisel::ImuMessage first = at(2.0);
  step = immediate.push(first);
  immediate.reopen(std::move(*step.batch), first);
  step = immediate.push(at(2.1));
  ASSERT_TRUE(step.batch);
  EXPECT_EQ(times(*step.batch), (std::vector<double>{2.0, 2.1}));
}

}  // namespace
}  // namespace tavrine_py
