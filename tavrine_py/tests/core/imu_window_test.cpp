#include "core/imu_window.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace tavrine_py {
namespace {

// A sample at rest: gravity along +z.
brisel::ImuMessage at(std::int32_t sec, std::uint32_t nanosec) {
  brisel::ImuMessage m;
  m.stamp = {sec, nanosec};
  m.linear_acceleration = {0.0, 0.0, 9.81};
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

// Catches a refused batch that is offered again (each later sample would
// then hand the whole growing window over once more: quadratic time, and
// the refused samples stay in the means), or a fresh window not opened by
// the sample that closed the refused one.
TEST(ImuWindow, RefusedBatchStartsAFreshWindow) {
  ImuInitBuffer window(0.1);
  window.push(at(1.0));
  window.push(at(1.05));
  const brisel::ImuMessage closing = at(1.2);
  ImuWindowStep step = window.push(closing);
  ASSERT_TRUE(step.batch);
  window.restart_after_refusal(closing);
  EXPECT_TRUE(window.collecting());
  EXPECT_EQ(window.held(), 1u);
  EXPECT_FALSE(window.push(at(1.25)).forward);
  step = window.push(at(1.35));
  ASSERT_TRUE(step.batch);
  EXPECT_EQ(times(*step.batch), (std::vector<double>{1.2, 1.25}));

  ImuInitBuffer immediate(0.0);
  const brisel::ImuMessage first = at(2.0);
  step = immediate.push(first);
  immediate.restart_after_refusal(first);
  EXPECT_EQ(immediate.held(), 0u);
  step = immediate.push(at(2.1));
  ASSERT_TRUE(step.batch);
  EXPECT_EQ(times(*step.batch), (std::vector<double>{2.1}));
}

// Catches blank or broken samples that enter the window: held, they reach
// the initialisation's means (a zero reading shrinks |ā| and so inflates
// every later acceleration); opening the window, a stretch of blanks would
// close it with nothing to hand over. After the hand-over they pass on like
// any other sample.
TEST(ImuWindow, UnusableSamplesStayOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::array<double, 3> acceleration;
    std::array<double, 3> rate;
  };
  const std::vector<Case> cases = {
      {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},      {{0.0, 0.0, 0.0}, {0.1, 0.0, 0.0}},
      {{0.006, 0.0, -0.006}, {0.0, 0.0, 0.0}}, {{nan, 0.0, 9.81}, {0.0, 0.0, 0.0}},
      {{0.0, 0.0, 9.81}, {0.0, inf, 0.0}},     {{-inf, 0.0, 9.81}, {0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const auto unusable = [&](double t) {
      brisel::ImuMessage m = at(t);
      m.linear_acceleration = c.acceleration;
      m.angular_velocity = c.rate;
      return m;
    };
    ImuInitBuffer window(0.1);
    for (double t : {5.0, 5.2}) {
      const ImuWindowStep step = window.push(unusable(t));
      EXPECT_TRUE(step.left_out);
      EXPECT_FALSE(step.forward || step.batch);
    }
    EXPECT_EQ(window.held(), 0u);
    window.push(at(6.0));                              // opens the window
    EXPECT_TRUE(window.push(unusable(5.5)).left_out);  // older, yet restarts nothing
    window.push(at(6.05));
    EXPECT_FALSE(window.push(unusable(6.2)).batch);  // closes nothing
    ImuWindowStep step = window.push(at(6.2));
    ASSERT_TRUE(step.batch);
    EXPECT_EQ(times(*step.batch), (std::vector<double>{6.0, 6.05}));
    step = window.push(unusable(6.3));
    EXPECT_TRUE(step.forward);
    EXPECT_FALSE(step.left_out);

    ImuInitBuffer immediate(0.0);
    EXPECT_FALSE(immediate.push(unusable(1.0)).batch);
    step = immediate.push(at(1.1));
    ASSERT_TRUE(step.batch);
    EXPECT_EQ(times(*step.batch), (std::vector<double>{1.1}));
  }
}

// Catches a window that grows without bound while its stamps never reach
// its end (a stalled clock, or a window far longer than the stream's pace),
// or that drops the newest sample rather than an older one once full.
TEST(ImuWindow, HeldSamplesAreBounded) {
  ImuInitBuffer window(1000.0);
  const std::size_t n = ImuInitBuffer::kMaxHeld + 1000;
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_FALSE(window.push(at(10, static_cast<std::uint32_t>(k))).forward);
  }
  EXPECT_EQ(window.held(), ImuInitBuffer::kMaxHeld);
  const ImuWindowStep step = window.push(at(2000.0));
  ASSERT_TRUE(step.batch);
  ASSERT_EQ(step.batch->size(), ImuInitBuffer::kMaxHeld);
  EXPECT_EQ(step.batch->front().stamp.nanosec, 0u);
  EXPECT_EQ(step.batch->back().stamp.nanosec, static_cast<std::uint32_t>(n - 1));
}

}  // namespace
}  // namespace tavrine_py
