#include "tavrine_core/ahrs_filter.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <numbers>

namespace tavrine_core {
namespace {

const Eigen::Vector3f kLevel(0.0F, 0.0F, 1.0F);
const Eigen::Vector3f kNoRate = Eigen::Vector3f::Zero();

// Yaw of a quaternion that need not be exactly unit.
double yaw_of(const AhrsQuaternion& q) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  return std::atan2(2.0 * (w * z + x * y), w * w + x * x - y * y - z * z);
}

// Angle of one step at a constant rate: 2 atan(h dt), h half the rate in rad/s.
double step_angle(double rate_dps, double dt) {
  return 2.0 * std::atan(rate_dps * std::numbers::pi / 360.0 * dt);
}

double degrees_between(const Eigen::Vector3f& a, const Eigen::Vector3f& b) {
  const Eigen::Vector3d u = a.cast<double>().normalized();
  const Eigen::Vector3d v = b.cast<double>().normalized();
  return std::atan2(u.cross(v).norm(), u.dot(v)) * 180.0 / std::numbers::pi;
}

// Catches a normalisation that is not the fast inverse square root with its
// refined constants (an exact 1/sqrt keeps w at 1) or single-precision
// arithmetic done in another order.
TEST(AhrsFilter, AtRestLevelDriftsOnlyByTheInverseSquareRootApproximation) {
  AhrsFilter filter;
  filter.update_no_magnetometer(kNoRate, kLevel, 0.01F);
  EXPECT_EQ(filter.quaternion().w, 1.0001187F);
  for (int step = 2; step <= 5; ++step) {
    filter.update_no_magnetometer(kNoRate, kLevel, 0.01F);
    EXPECT_EQ(filter.quaternion().w, 1.0001216F) << "step " << step;
  }
  EXPECT_EQ(filter.quaternion().x, 0.0F);
  EXPECT_EQ(filter.quaternion().y, 0.0F);
  EXPECT_EQ(filter.quaternion().z, 0.0F);
  EXPECT_EQ(filter.accelerometer(), kLevel);
}

// Catches an all-zero accelerometer that still feeds back (through a
// normalised zero vector) instead of leaving the gyroscope alone.
TEST(AhrsFilter, ZeroAccelerometerIntegratesTheGyroscopeAlone) {
  AhrsFilter filter;
  const Eigen::Vector3f roll_rate(90.0F, 0.0F, 0.0F);
  const float dt = 0.01F;
  for (int step = 0; step < 5; ++step) {
    filter.update_no_magnetometer(roll_rate, Eigen::Vector3f::Zero(), dt);
  }
  const double half_angle = 5.0 * step_angle(90.0, dt) / 2.0;
  const AhrsQuaternion& q = filter.quaternion();
  const double norm = std::hypot(double{q.w}, double{q.x});
  EXPECT_NEAR(q.w / norm, std::cos(half_angle), 1e-6);
  EXPECT_NEAR(q.x / norm, std::sin(half_angle), 1e-6);
  EXPECT_EQ(q.y, 0.0F);
  EXPECT_EQ(q.z, 0.0F);
}

// Catches feedback of the wrong sign or order (the attitude turning away
// from the measured gravity) and a gain that does not ramp down.
TEST(AhrsFilter, TiltedAtRestTurnsGravityTowardTheMeasurement) {
  const float tilt = 10.0F * std::numbers::pi_v<float> / 180.0F;
  const Eigen::Vector3f measured(0.0F, std::sin(tilt), std::cos(tilt));
  AhrsFilter filter;
  double error = degrees_between(filter.gravity(), measured);
  EXPECT_NEAR(error, 10.0, 1e-4);

  filter.update_no_magnetometer(kNoRate, measured, 0.01F);
  const double first_step = error - degrees_between(filter.gravity(), measured);
  EXPECT_GT(first_step, 0.5);  // gain near 10: a large step

  for (int step = 0; step < 400; ++step) {
    const double before = degrees_between(filter.gravity(), measured);
    filter.update_no_magnetometer(kNoRate, measured, 0.01F);
    const double after = degrees_between(filter.gravity(), measured);
    EXPECT_LE(after, before + 1e-4) << "step " << step;
  }
  ASSERT_FALSE(filter.initialising());
  EXPECT_LT(degrees_between(filter.gravity(), measured), 0.01);
  // The roll is about x alone: no pitch and no heading appear.
  EXPECT_NEAR(filter.gravity().x(), 0.0F, 1e-6);
  EXPECT_NEAR(yaw_of(filter.quaternion()), 0.0, 1e-6);
}

// Catches a ramp computed in double or compared with <= (either ends it in
// another step), and a heading reset that runs after initialisation or not
// during it.
TEST(AhrsFilter, RampOfTenthSecondStepsEndsInTheThirtyFirstStep) {
  const Eigen::Vector3f yaw_rate(0.0F, 0.0F, 90.0F);
  AhrsFilter filter;
  for (int step = 1; step <= 30; ++step) {
    filter.update_no_magnetometer(yaw_rate, kLevel, 0.1F);
    ASSERT_TRUE(filter.initialising()) << "step " << step;
    // Held at 0 up to the reset's assumption of a unit quaternion (the fast
    // inverse square root leaves the norm 1e-4 off), against 0.157 per step.
    EXPECT_NEAR(yaw_of(filter.quaternion()), 0.0, 1e-4) << "step " << step;
  }
  EXPECT_GE(filter.ramped_gain(), AhrsFilter::kGain);

  filter.update_no_magnetometer(yaw_rate, kLevel, 0.1F);
  EXPECT_FALSE(filter.initialising());
  EXPECT_EQ(filter.ramped_gain(), AhrsFilter::kGain);

  // From now on the yaw accumulates about 9 degrees per step.
  const double per_step = step_angle(90.0, 0.1);
  double previous = yaw_of(filter.quaternion());
  EXPECT_NEAR(previous, per_step, 1e-4);
  for (int step = 32; step <= 35; ++step) {
    filter.update_no_magnetometer(yaw_rate, kLevel, 0.1F);
    const double yaw = yaw_of(filter.quaternion());
    EXPECT_NEAR(yaw - previous, per_step, 1e-5) << "step " << step;
    previous = yaw;
  }
}

// Catches a heading reset applied in the step that ends the initialisation.
TEST(AhrsFilter, FourSecondFirstStepEndsInitialisationWithoutHeadingReset) {
  AhrsFilter filter;
  filter.update_no_magnetometer(Eigen::Vector3f(0.0F, 0.0F, 10.0F), kLevel, 4.0F);
  EXPECT_FALSE(filter.initialising());
  EXPECT_EQ(filter.ramped_gain(), AhrsFilter::kGain);
  EXPECT_NEAR(yaw_of(filter.quaternion()), step_angle(10.0, 4.0), 1e-5);
}

}  // namespace
}  // namespace tavrine_core
