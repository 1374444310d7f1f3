// IMU initialisation: gravity, gyroscope bias, attitude, position and P from
// a window at rest, and what a window in motion leaves uncertain.

#include "imu/imu_initialise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "filter_test_support.hpp"
#include "imu/imu_state.hpp"

namespace tavrine_reg {
namespace {

using test::imu_sample;
using test::imu_settings;

struct Rig {
  RigidTransform extrinsic;  // LiDAR → IMU
  RigidTransform base_link;  // LiDAR → base_link
};

struct Started {
  ImuPropagationState imu;
  Iekf filter;
};

Started start(const Rig& rig) {
  return {init_imu_state(imu_settings(), rig.extrinsic, rig.base_link), Iekf(rig.base_link, 9.81)};
}

std::vector<brisel::ImuMessage> window_at_rest(const Vec3& a, const Vec3& omega, int n) {
  std::vector<brisel::ImuMessage> samples;
  for (int i = 0; i < n; ++i) samples.push_back(imu_sample(10.0 + 0.005 * i, a, omega));
  return samples;
}

// Catches a gravity that keeps the IMU's unit or sign, a world frame that is
// levelled, a bias not taken from the mean rate, and a P not reset.
TEST(ImuInitialise, GravityBiasAndCovarianceFromTheWindow) {
  const double s30 = std::sin(M_PI / 6.0);
  const double c30 = std::cos(M_PI / 6.0);
  struct Case {
    Vec3 mean_a;
    int n;
    Vec3 gravity;
  };
  const std::vector<Case> cases = {
      {Vec3(0.0, 0.0, 9.81), 1, Vec3(0.0, 0.0, -9.81)},
      {Vec3(0.0, 0.0, 1.0), 20, Vec3(0.0, 0.0, -9.81)},  // an IMU that reports in g
      {Vec3(0.0, 9.81 * s30, 9.81 * c30), 20, Vec3(0.0, -4.905, -9.81 * c30)},
  };
  for (const Case& c : cases) {
    Started s = start({});
    Mat24 messy = Mat24::Constant(0.3);
    s.filter.set_covariance(messy);
    const Vec3 omega(0.01, -0.02, 0.003);
    ASSERT_TRUE(imu_initialise(s.imu, window_at_rest(c.mean_a, omega, c.n), s.filter).ok());
    const NominalState& x = s.filter.state();
    EXPECT_LT((x.gravity - c.gravity).norm(), 1e-12) << c.mean_a.transpose();
    EXPECT_EQ(x.attitude.coeffs(), Quat::Identity().coeffs());
    EXPECT_EQ(x.position, Vec3::Zero());
    EXPECT_LT((x.gyroscope_bias - omega).norm(), 1e-15);
    EXPECT_EQ(x.velocity, Vec3::Zero());
    EXPECT_TRUE(s.imu.initialised && s.filter.initialised());
    EXPECT_EQ(s.imu.last_imu.stamp, test::stamp_at(10.0 + 0.005 * (c.n - 1)));
    Vec24 diagonal;
    diagonal << Eigen::Matrix<double, 15, 1>::Ones(), Vec3::Constant(1e-4), Vec3::Constant(1e-3),
        Vec3::Constant(1e-5);
    EXPECT_EQ(s.filter.covariance(), Mat24(diagonal.asDiagonal()));
  }
}

// Catches the running mean written as a plain sum or a mean over the wrong
// count.
TEST(ImuInitialise, MeansOverDifferingSamples) {
  Started s = start({});
  // Spreads within those of a rig at rest.
  std::vector<brisel::ImuMessage> samples = {
      imu_sample(1.0, Vec3(0.0, 0.0, 9.7), Vec3(0.03, 0.0, 0.0)),
      imu_sample(1.1, Vec3(0.0, 0.0, 9.8), Vec3(0.0, 0.03, 0.0)),
      imu_sample(1.2, Vec3(0.03, 0.0, 9.9), Vec3(0.0, 0.0, 0.03)),
  };
  ASSERT_TRUE(imu_initialise(s.imu, samples, s.filter).ok());
  EXPECT_FALSE(s.imu.started_moving);
  EXPECT_LT((s.imu.mean_initial_acceleration - Vec3(0.01, 0.0, 9.8)).norm(), 1e-14);
  EXPECT_LT((s.filter.state().gyroscope_bias - Vec3(0.01, 0.01, 0.01)).norm(), 1e-16);
}

// Catches a base_link rotation applied twice (R_bᵀ·R_extᵀ as the attitude
// turns a rotated base_link into a twice-rotated start) and a world origin
// away from the base_link origin: the base_link pose reported from the LiDAR
// pose (attitude ⊗ extrinsic, then ⊗ conj(q_b)) starts at the identity.
TEST(ImuInitialise, BaseLinkStartsAtTheWorldOriginWithIdentityAttitude) {
  Rig rig;
  rig.extrinsic.rotation = Quat(Eigen::AngleAxisd(0.4, Vec3(1.0, -2.0, 0.5).normalized()));
  rig.extrinsic.translation = Vec3(0.05, -0.02, 0.1);
  rig.base_link.rotation = Quat(Eigen::AngleAxisd(M_PI / 2.0, Vec3::UnitZ()));
  rig.base_link.translation = Vec3(0.3, 0.1, 1.2);
  Started s = start(rig);
  // At rest on level ground: the IMU measures +g along the base_link's up
  // axis, expressed in IMU axes.
  const Mat3 R_imu_base = rig.extrinsic.rotation.toRotationMatrix() *
                          rig.base_link.rotation.toRotationMatrix().transpose();
  const Vec3 up_imu = R_imu_base * Vec3(0.0, 0.0, 9.81);
  ASSERT_TRUE(imu_initialise(s.imu, window_at_rest(up_imu, Vec3::Zero(), 10), s.filter).ok());

  const NominalState& x = s.filter.state();
  const Quat lidar_rotation = x.attitude * x.extrinsic_rotation;
  const Vec3 lidar_position = x.position + x.attitude * x.extrinsic_translation;
  const Quat base_rotation = lidar_rotation * rig.base_link.rotation.conjugate();
  const Vec3 base_position =
      lidar_position - base_rotation.toRotationMatrix() * rig.base_link.translation;
  EXPECT_NEAR(std::abs(base_rotation.w()), 1.0, 1e-15);
  EXPECT_LT(base_position.norm(), 1e-15);
  EXPECT_LT((x.gravity - Vec3(0.0, 0.0, -9.81)).norm(), 1e-14);
  // With identity rotations the IMU sits at t_b − t_ext.
  Rig shifted;
  shifted.extrinsic.translation = rig.extrinsic.translation;
  shifted.base_link.translation = rig.base_link.translation;
  Started t = start(shifted);
  ASSERT_TRUE(
      imu_initialise(t.imu, window_at_rest(Vec3(0.0, 0.0, 9.81), Vec3::Zero(), 1), t.filter).ok());
  EXPECT_LT(
      (t.filter.state().position - (shifted.base_link.translation - shifted.extrinsic.translation))
          .norm(),
      1e-15);
}

// Catches a window without a gravity direction (no finite sample, a zero or
// overflowing mean) that initialises the filter with NaN: the call fails and
// changes nothing; and a single non-finite sample that spoils the whole
// window, which would then never initialise: it is left out.
TEST(ImuInitialise, RefusesWindowsWithoutGravityDirection) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<brisel::ImuMessage>> windows = {
      {},
      {imu_sample(1.0, Vec3::Zero(), Vec3::Zero())},
      {imu_sample(1.0, Vec3(0.0, 0.0, 9.81), Vec3::Zero()),
       imu_sample(1.1, Vec3(0.0, 0.0, -9.81), Vec3::Zero())},
      {imu_sample(1.0, Vec3(nan, 0.0, 9.81), Vec3::Zero()),
       imu_sample(1.1, Vec3(0.0, inf, 9.81), Vec3::Zero()),
       imu_sample(1.2, Vec3(0.0, 0.0, 9.81), Vec3(0.0, nan, 0.0))},
      {imu_sample(1.0, Vec3(0.0, 1e308, 0.0), Vec3::Zero()),
       imu_sample(1.1, Vec3(0.0, -1e308, 0.0), Vec3::Zero())},
      {imu_sample(1.0, Vec3(0.004, 0.0, 0.003), Vec3::Zero())},
      // A mean of 0.005: no direction to trust, and a scale of 1962.
      {imu_sample(1.0, Vec3(0.0, 0.0, 9.81), Vec3::Zero()),
       imu_sample(1.1, Vec3(0.0, 0.0, -9.80), Vec3::Zero())},
  };
  for (std::size_t i = 0; i < windows.size(); ++i) {
    Started s = start({});
    EXPECT_FALSE(imu_initialise(s.imu, windows[i], s.filter).ok()) << "window " << i;
    EXPECT_FALSE(s.imu.initialised || s.filter.initialised());
    EXPECT_TRUE(s.filter.state().all_finite());
    EXPECT_EQ(s.filter.state().gravity, Vec3(0.0, 0.0, -9.81));
    EXPECT_EQ(s.filter.covariance(), Mat24::Identity());
  }
  Started s = start({});
  const std::vector<brisel::ImuMessage> spoilt = {
      imu_sample(1.0, Vec3(0.0, 0.0, 9.7), Vec3(0.01, 0.0, 0.0)),
      imu_sample(1.1, Vec3(0.0, 0.0, 9.9), Vec3(0.03, 0.0, 0.0)),
      imu_sample(1.2, Vec3(nan, 0.0, 9.81), Vec3::Zero())};
  ASSERT_TRUE(imu_initialise(s.imu, spoilt, s.filter).ok());
  EXPECT_LT((s.imu.mean_initial_acceleration - Vec3(0.0, 0.0, 9.8)).norm(), 1e-14);
  EXPECT_LT((s.filter.state().gyroscope_bias - Vec3(0.02, 0.0, 0.0)).norm(), 1e-16);
  EXPECT_EQ(s.imu.last_imu.stamp, spoilt[1].stamp);
}

// Catches blank readings (zero or all but zero acceleration, as a driver
// sends before its sensor delivers) averaged into the means: 10 blanks among
// 21 samples shrink |ā| to 11/21 of gravity, and the propagation's scale
// 9.81/|ā| then nearly doubles every later acceleration. The gyroscope bias
// and the last sample come from the real readings alone.
TEST(ImuInitialise, BlankReadingsStayOutOfTheMeans) {
  const std::vector<Vec3> blanks = {Vec3::Zero(), Vec3(-0.0, 0.0, -0.0), Vec3(0.004, -0.005, 0.0)};
  for (const Vec3& blank : blanks) {
    std::vector<brisel::ImuMessage> samples;
    for (int i = 0; i < 21; ++i) {
      const bool real = (i % 2 == 0 && i < 20) || i == 19;  // 11 real, 10 blank, 20 blank
      samples.push_back(
          real ? imu_sample(10.0 + 0.005 * i, Vec3(0.0, 0.0, 9.81), Vec3(0.0, 0.0, 0.02))
               : imu_sample(10.0 + 0.005 * i, blank, Vec3(0.5, 0.0, 0.0)));
    }
    Started s = start({});
    ASSERT_TRUE(imu_initialise(s.imu, samples, s.filter).ok()) << blank.transpose();
    EXPECT_EQ(s.imu.mean_initial_acceleration, Vec3(0.0, 0.0, 9.81)) << blank.transpose();
    EXPECT_LT((s.filter.state().gyroscope_bias - Vec3(0.0, 0.0, 0.02)).norm(), 1e-15);
    EXPECT_EQ(s.imu.last_imu.stamp, samples[19].stamp);
  }
}

// 100 ms at 200 Hz of a rig that moves as `motion(t)` says: (specific force,
// rate) in IMU axes.
template <typename Motion>
std::vector<brisel::ImuMessage> window_of(Motion motion) {
  std::vector<brisel::ImuMessage> samples;
  for (int i = 0; i < 20; ++i) {
    const double t = 0.005 * i;
    const auto [a, omega] = motion(t);
    samples.push_back(imu_sample(10.0 + t, a, omega));
  }
  return samples;
}

using Reading = std::pair<Vec3, Vec3>;

// Catches a start in motion that claims what its window cannot tell: the
// mean rate of a turn taken for the gyroscope bias, a velocity of zero held
// with the variance of a rig at rest (a car at 5 m/s is then 5σ off), a
// gravity direction taken while the rig accelerates held to 3 mm/s², and a
// scale 9.81/|ā| that the step's bob bends. And a judgement so eager that a
// still rig with sensor noise, vibration or a gyroscope bias gives up
// what its window tells. Each window spans the default 100 ms.
TEST(ImuInitialise, AWindowInMotionStartsUncertain) {
  const Vec3 bias(0.004, -0.003, 0.002);
  struct Case {
    const char* name;
    std::function<Reading(double)> motion;
    bool moving;
    double unit;  // the IMU's unit of acceleration, m/s²
  };
  const std::vector<Case> cases = {
      {"still, noisy and biased",
       [&](double t) {
         const double wobble = std::sin(400.0 * t);
         return Reading{Vec3(0.05 * wobble, -0.04 * wobble, 9.81 + 0.05 * wobble),
                        bias + Vec3::Constant(0.008 * wobble)};
       },
       false, 9.81},
      {"idling engine",
       [&](double t) {
         return Reading{Vec3(0.0, 0.0, 9.81 + 0.2 * std::sin(180.0 * t)), bias};
       },
       false, 9.81},
      {"walking: the step's bob and the hand's sway",
       [&](double t) {
         return Reading{Vec3(0.4 * std::sin(5.6 * t), 0.3, 9.81 + 3.8 * std::sin(11.3 * t + 1.0)),
                        bias + Vec3(0.3 * std::sin(5.0 * t), 0.2 * std::cos(5.6 * t), 0.5)};
       },
       true, 9.81},
      {"walking, an IMU that reports in g",
       [&](double t) {
         return Reading{Vec3(0.0, 0.03, 1.0 + 0.4 * std::sin(11.3 * t)), bias};
       },
       true, 1.0},
      {"a car in a steady curve",
       [&](double) {
         return Reading{Vec3(0.0, 1.5, 9.81), bias + Vec3(0.0, 0.0, 0.3)};
       },
       true, 9.81},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s = start({});
    const std::vector<brisel::ImuMessage> window = window_of(c.motion);
    ASSERT_TRUE(imu_initialise(s.imu, window, s.filter).ok());
    EXPECT_EQ(s.imu.started_moving, c.moving);
    Vec3 mean_a = Vec3::Zero();
    Vec3 mean_w = Vec3::Zero();
    for (const brisel::ImuMessage& m : window) {
      mean_a += Vec3(m.linear_acceleration[0], m.linear_acceleration[1], m.linear_acceleration[2]);
      mean_w += Vec3(m.angular_velocity[0], m.angular_velocity[1], m.angular_velocity[2]);
    }
    mean_a /= 20.0;
    mean_w /= 20.0;
    const NominalState& x = s.filter.state();
    const Mat24& P = s.filter.covariance();
    // Gravity points along ā either way, at 9.81 m/s².
    EXPECT_LT((x.gravity + 9.81 * mean_a.normalized()).norm(), 1e-12);
    EXPECT_EQ(x.velocity, Vec3::Zero());
    if (!c.moving) {
      EXPECT_LT((x.gyroscope_bias - mean_w).norm(), 1e-15);
      EXPECT_LT((s.imu.mean_initial_acceleration - mean_a).norm(), 1e-12);
      EXPECT_EQ(P(slot::kVelocity, slot::kVelocity), 1.0);
      EXPECT_EQ(P(slot::kGyroscopeBias, slot::kGyroscopeBias), 1e-4);
      EXPECT_EQ(P(slot::kGravity, slot::kGravity), 1e-5);
      continue;
    }
    EXPECT_EQ(x.gyroscope_bias, Vec3::Zero());
    // The propagation's scale 9.81/|reading| is that of the IMU's unit.
    EXPECT_NEAR(s.imu.mean_initial_acceleration.norm(), c.unit, 1e-12);
    EXPECT_LT((s.imu.mean_initial_acceleration.normalized() - mean_a.normalized()).norm(), 1e-12);
    for (int i = 0; i < 3; ++i) {
      // A car at speed and a MEMS gyroscope's bias.
      EXPECT_EQ(P(slot::kVelocity + i, slot::kVelocity + i), 100.0);
      EXPECT_EQ(P(slot::kGyroscopeBias + i, slot::kGyroscopeBias + i), 4e-4);
      // Position, attitude and accelerometer bias as at rest.
      EXPECT_EQ(P(slot::kPosition + i, slot::kPosition + i), 1.0);
      EXPECT_EQ(P(slot::kAttitude + i, slot::kAttitude + i), 1.0);
      EXPECT_EQ(P(slot::kAccelerometerBias + i, slot::kAccelerometerBias + i), 1e-3);
    }
    // Gravity's direction is uncertain by 0.05 m/s² across it; its
    // magnitude stays as sure as at rest.
    const Mat3 Pg = P.block<3, 3>(slot::kGravity, slot::kGravity);
    const Vec3 up = mean_a.normalized();
    const Vec3 across = up.unitOrthogonal();
    EXPECT_NEAR(up.dot(Pg * up), 1e-5, 1e-15);
    EXPECT_NEAR(across.dot(Pg * across), 1e-5 + 0.0025, 1e-15);
    Mat24 rest = P;
    rest.block<3, 3>(slot::kGravity, slot::kGravity).setZero();
    EXPECT_TRUE(rest.isDiagonal(0.0));
  }
}

// Catches spreads that overflow (readings near the double's limits) taken
// for a rig at rest, whose mean rate would then become the bias.
TEST(ImuInitialise, SpreadsTooLargeToHoldAreMotion) {
  const double huge = std::numeric_limits<double>::max();
  EXPECT_TRUE(judge_window(Vec3(0.0, 0.0, 9.81), huge, 0.0, Vec3::Zero()).moving);
  EXPECT_TRUE(judge_window(Vec3(0.0, 0.0, 9.81), 0.0, huge, Vec3::Zero()).moving);
  Started s = start({});
  const std::vector<brisel::ImuMessage> wild = {
      imu_sample(1.0, Vec3(1e200, 0.0, 9.81), Vec3::Zero()),
      imu_sample(1.1, Vec3(-1e200, 0.0, 9.81), Vec3::Zero()),
      imu_sample(1.2, Vec3(0.0, 0.0, 9.81), Vec3::Zero())};
  ASSERT_TRUE(imu_initialise(s.imu, wild, s.filter).ok());
  EXPECT_TRUE(s.imu.started_moving);
  EXPECT_TRUE(s.filter.state().all_finite() && s.filter.covariance().allFinite());
}

// Catches the four noise settings placed in the wrong blocks of Q, or the
// base_link inverse built without its transpose.
TEST(ImuState, ProcessNoiseAndBaseLinkInverseFromTheSettings) {
  tavrine_core::Settings settings = imu_settings();
  settings.imu.covariance_gyroscope = Vec3::Constant(1.0);
  settings.imu.covariance_acceleration = Vec3::Constant(2.0);
  settings.imu.covariance_gyroscope_bias = Vec3::Constant(3.0);
  settings.imu.covariance_acceleration_bias = Vec3::Constant(4.0);
  settings.wheel.covariance = 0.25;
  RigidTransform base;
  base.rotation = Quat(Eigen::AngleAxisd(0.5, Vec3::UnitX()));
  base.translation = Vec3(1.0, 2.0, 3.0);
  const ImuPropagationState imu = init_imu_state(settings, RigidTransform{}, base);
  Eigen::Matrix<double, 12, 1> diagonal;
  diagonal << Vec3::Constant(1.0), Vec3::Constant(2.0), Vec3::Constant(3.0), Vec3::Constant(4.0);
  EXPECT_EQ(process_noise(imu), Mat12(diagonal.asDiagonal()));
  EXPECT_EQ(imu.wheel_variance, 0.25);
  EXPECT_FALSE(imu.initialised);
  // The inverse maps the LiDAR's base_link pose back to the identity.
  EXPECT_LT(
      (imu.base_link_inverse_rotation * base.rotation.toRotationMatrix() - Mat3::Identity()).norm(),
      1e-15);
  EXPECT_LT((imu.base_link_inverse_rotation * base.translation + imu.base_link_inverse_translation)
                .norm(),
            1e-15);
}

}  // namespace
}  // namespace tavrine_reg
