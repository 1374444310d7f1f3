// Wheel-odometry velocity updates and kinematic constraints.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "filter_test_support.hpp"
#include "iekf/wheel_odometry.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace tavrine_reg {
namespace {

using Tag = tavrine_core::KinematicModel::Tag;
using test::expect_invariants;
using test::LogCapture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

tavrine_core::KinematicModel model(Tag tag, Vec3 rear_axle = Vec3::Zero()) {
  return {.tag = tag, .imu_to_rear_axle = rear_axle};
}

// An initialised filter at time 10 s, P = I, heading `yaw` about world z.
Iekf filter_at(double yaw = 0.0) {
  Iekf filter(RigidTransform{}, 9.81);
  filter.state().attitude = Quat(Eigen::AngleAxisd(yaw, Vec3::UnitZ()));
  filter.set_time(10.0);
  filter.mark_initialised();
  return filter;
}

brisel::OdomMessage odom(double t, const Vec3& v, const Vec3& linear_variances = Vec3::Zero()) {
  brisel::OdomMessage m;
  m.stamp = test::stamp_at(t);
  m.twist_linear = {v.x(), v.y(), v.z()};
  m.twist_covariance[0] = linear_variances.x();
  m.twist_covariance[7] = linear_variances.y();
  m.twist_covariance[14] = linear_variances.z();
  return m;
}

// Catches updates on the wrong world axes per model, a twist not rotated into
// the world frame, or a filter time left behind.
TEST(WheelOdometry, ModelsUpdateTheirWorldAxes) {
  struct Case {
    Tag tag;
    double yaw;
    Vec3 expected;  // world velocity after a very confident update
  };
  // A forward speed of 2 m/s along the body x axis.
  const Case cases[] = {
      {Tag::Full3D, 0.0, {2.0, 0.0, 0.0}},
      {Tag::Full3D, M_PI / 2, {0.0, 2.0, 0.0}},
      {Tag::Holonomic2D, M_PI / 2, {0.0, 2.0, 0.0}},
      // Heading along world y: only world x is measured, and it is 0.
      {Tag::Differential, M_PI / 2, {0.0, 0.0, 0.0}},
      {Tag::Differential, 0.0, {2.0, 0.0, 0.0}},
      {Tag::Ackermann, 0.0, {2.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    Iekf filter = filter_at(c.yaw);
    filter.state().velocity = Vec3(0.5, 0.5, 0.5);
    fuse_wheel_odometry(filter, odom(10.0, Vec3(2.0, 0.0, 0.0)), model(c.tag), 1e-12);
    const int measured = c.tag == Tag::Full3D ? 3 : (c.tag == Tag::Holonomic2D ? 2 : 1);
    for (int i = 0; i < 3; ++i) {
      const double want = i < measured ? c.expected[i] : 0.5;
      EXPECT_NEAR(filter.state().velocity[i], want, 1e-9) << int(c.tag) << " axis " << i;
    }
    EXPECT_EQ(filter.time(), 10.0);
    expect_invariants(filter);
  }
}

// Catches a wrong choice of σ² (the message's diagonal, its floor, NaN
// entries, the configured variance) or of the age factor (1 + 5·d).
TEST(WheelOdometry, NoiseVariance) {
  struct Case {
    Vec3 diagonal;
    std::optional<double> wheel_variance;
    double lead;  // message time minus filter time
    double nu;
  };
  const Case cases[] = {
      {{0.004, 0.009, 0.001}, std::nullopt, 0.0, 0.009},
      // The floor holds even when the largest entry is below it.
      {{0.0004, 0.0009, 0.0001}, std::nullopt, 0.0, 0.001},
      {{0.0, 0.0, 0.0}, std::nullopt, 0.0, 0.001},
      {{kNaN, 0.002, kNaN}, std::nullopt, 0.0, 0.002},
      {{0.5, 0.5, 0.5}, 0.00001, 0.0, 0.00001},
      {{0.0, 0.0, 0.0}, 0.01, 0.2, 0.02},
  };
  for (const Case& c : cases) {
    Iekf filter = filter_at();
    fuse_wheel_odometry(filter, odom(10.0 + c.lead, Vec3(1.0, 0.0, 0.0), c.diagonal),
                        model(Tag::Differential), c.wheel_variance);
    // P[f, f] = 1 becomes 1 − 1/(1 + ν) = ν/(1 + ν).
    EXPECT_NEAR(filter.covariance()(12, 12), c.nu / (1.0 + c.nu), 1e-15);
    EXPECT_NEAR(filter.state().velocity.x(), 1.0 / (1.0 + c.nu), 1e-15);
  }
}

// Catches a gain or covariance update that is not the scalar Kalman update,
// or one that moves other slots of the nominal state.
TEST(WheelOdometry, VelocityUpdateArithmetic) {
  Iekf filter = filter_at();
  filter.state().velocity = Vec3(0.0, 1.0, 0.0);
  const NominalState before = filter.state();
  velocity_update(filter, 1, 3.0, 1.0);  // P = 1, ν = 1, y = 2
  EXPECT_DOUBLE_EQ(filter.state().velocity.y(), 2.0);
  EXPECT_DOUBLE_EQ(filter.covariance()(13, 13), 0.5);
  NominalState moved = filter.state();
  moved.velocity = before.velocity;
  EXPECT_TRUE(boxminus(moved, before).isZero(0.0));
}

// Catches rejected updates that still change the filter or go unreported.
TEST(WheelOdometry, RejectedUpdates) {
  const LogCapture log;
  Iekf filter = filter_at();
  const Mat24 P = filter.covariance();

  velocity_update(filter, 0, 1.0, -1.0);  // S = 0
  velocity_update(filter, 2, 1.0, kNaN);
  velocity_update(filter, 1, kNaN, 1.0);
  EXPECT_EQ(log.count("Invalid innovation variance in velocity[0] correction"), 1u);
  EXPECT_EQ(log.count("Invalid innovation variance in velocity[2] correction"), 1u);
  EXPECT_EQ(log.count("NaN in velocity[1] update"), 1u);

  Vec24 h = Vec24::Zero();
  h[12] = 1.0;
  constraint_update(filter, h, 1.0, -1.0);
  EXPECT_EQ(log.count("Invalid innovation variance in kinematic constraint"), 1u);
  EXPECT_TRUE(filter.covariance() == P);
  EXPECT_TRUE(filter.state().velocity.isZero(0.0));

  // An older message: skipped with a debounced record, time kept.
  tavrine_core::set_debounce(1000.0);
  fuse_wheel_odometry(filter, odom(9.0, Vec3(1.0, 0.0, 0.0)), model(Tag::Full3D), std::nullopt);
  fuse_wheel_odometry(filter, odom(9.5, Vec3(1.0, 0.0, 0.0)), model(Tag::Full3D), std::nullopt);
  tavrine_core::set_debounce(1.0);
  EXPECT_LE(log.count("Odometry message time 9 is older than filter time 10. Skipping."), 1u);
  EXPECT_EQ(filter.time(), 10.0);
  EXPECT_TRUE(filter.state().velocity.isZero(0.0));
  for (const auto& r : log.records) EXPECT_EQ(r.target, "tavrine_reg::iekf");

  // Before the initialisation nothing happens.
  Iekf fresh(RigidTransform{}, 9.81);
  fuse_wheel_odometry(fresh, odom(5.0, Vec3(1.0, 0.0, 0.0)), model(Tag::Full3D), std::nullopt);
  EXPECT_EQ(fresh.time(), 0.0);
  EXPECT_TRUE(fresh.state().velocity.isZero(0.0));
}

// Catches a velocity update without an innovation gate (one wild reading
// then sets the velocity), a gate at the wrong point, a gate that refuses a
// large innovation although the filter is unsure of its velocity, and an
// outlier on one axis that blocks the update of another.
TEST(WheelOdometry, VelocityGate) {
  constexpr double kGate = 10.83;  // 99.9 % point of chi-square(1)
  struct Case {
    double p;           // P[f, f]
    double nu;          // noise variance
    double gate_ratio;  // y²/(kGate·S)
    bool applied;
  };
  const Case cases[] = {
      {1.0, 1.0, 0.999, true},
      {1.0, 1.0, 1.001, false},
      {0.01, 0.001, 0.999, true},
      {0.01, 0.001, 1.001, false},
      // Unsure of its velocity: an innovation of about 10⁴ m/s still passes.
      {1e7, 0.001, 0.9, true},
  };
  for (const Case& c : cases) {
    Iekf filter = filter_at();
    Mat24 P = Mat24::Identity();
    P(13, 13) = c.p;
    filter.set_covariance(P);
    const NominalState before = filter.state();
    const double S = c.p + c.nu;
    const double y = std::sqrt(c.gate_ratio * kGate * S);
    velocity_update(filter, 1, y, c.nu);
    if (c.applied) {
      EXPECT_NEAR(filter.state().velocity.y(), c.p / S * y, 1e-12 * y) << c.p << " " << c.nu;
      EXPECT_NEAR(filter.covariance()(13, 13), c.p * c.nu / S, 1e-12 * c.p);
    } else {
      EXPECT_EQ(std::memcmp(&before, &filter.state(), sizeof before), 0) << c.p << " " << c.nu;
      EXPECT_TRUE(filter.covariance() == P);
    }
    expect_invariants(filter);
  }

  // Axes are independent scalar updates: a wild x does not hold back y.
  Iekf filter = filter_at();
  fuse_wheel_odometry(filter, odom(10.0, Vec3(1000.0, 2.0, 0.0), Vec3::Constant(0.01)),
                      model(Tag::Full3D), std::nullopt);
  EXPECT_EQ(filter.state().velocity.x(), 0.0);
  EXPECT_NEAR(filter.state().velocity.y(), 2.0 / 1.01, 1e-12);
  EXPECT_EQ(filter.covariance()(12, 12), 1.0);
}

// Catches an outlier that is skipped without a record, a record that is
// not debounced (one per message at the odometry rate), or one that does
// not name the axis and the innovation.
TEST(WheelOdometry, OutlierRecordIsDebounced) {
  const LogCapture log;
  Iekf filter = filter_at();
  tavrine_core::set_debounce(0.0);
  velocity_update(filter, 2, 500.0, 1.0);
  tavrine_core::set_debounce(1000.0);
  velocity_update(filter, 2, 500.0, 1.0);
  velocity_update(filter, 0, -700.0, 1.0);
  tavrine_core::set_debounce(1.0);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(log.records[0].message,
            "Skipping odometry velocity[2] update: innovation 500 m/s is outside the gate "
            "(variance 2)");
  EXPECT_TRUE(filter.state().velocity.isZero(0.0));
}

// Catches a huge or infinite twist that reaches the state: 1e308 m/s gives a
// finite correction but a velocity no later step can recover from, and its
// position overflows soon after.
TEST(WheelOdometry, WildTwistsChangeNothing) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kMax = std::numeric_limits<double>::max();
  // Differential: only world x is measured, wild in every row (heading 0.3).
  const Vec3 twists[] = {{1e308, 0.0, 0.0},   {-1e308, 0.0, 0.0}, {kMax, kMax, kMax},
                         {kInf, 0.0, 0.0},    {-kInf, kInf, 0.0}, {1e200, -1e200, 1e160},
                         {1e160, 0.0, -1e308}};
  const double spreads[] = {1.0, 1e300};  // P = spread·I: sure and very unsure
  for (const double spread : spreads) {
    for (const Vec3& twist : twists) {
      Iekf filter = filter_at(0.3);
      filter.state().velocity = Vec3(1.0, -2.0, 0.5);
      filter.set_covariance(Mat24::Identity() * spread);
      const NominalState before = filter.state();
      const Mat24 P = filter.covariance();
      fuse_wheel_odometry(filter, odom(10.5, twist), model(Tag::Differential), std::nullopt);
      EXPECT_EQ(std::memcmp(&before, &filter.state(), sizeof before), 0)
          << twist.transpose() << " spread " << spread;
      EXPECT_TRUE(filter.covariance() == P);
      EXPECT_EQ(filter.time(), 10.5);
    }
  }
}

// Catches an update that writes a non-finite result into the filter. Both
// start from finite values: a covariance that is no longer positive
// semi-definite (a coupling of 1e200 between unit variances), and a
// velocity-bias coupling that carries a huge lateral innovation into a bias
// already near the largest double.
TEST(WheelOdometry, UpdatesThatWouldOverflowChangeNothing) {
  const LogCapture log;
  {
    Iekf filter = filter_at();
    Mat24 P = Mat24::Identity();
    P(0, 12) = P(12, 0) = 1e200;
    filter.set_covariance(P);
    const NominalState before = filter.state();
    velocity_update(filter, 0, 1.0, 1.0);  // P[0, 0] −= 1e400/2
    EXPECT_EQ(std::memcmp(&before, &filter.state(), sizeof before), 0);
    EXPECT_TRUE(filter.covariance() == P);
    EXPECT_EQ(log.count("NaN in velocity[0] update"), 1u);
  }
  {
    Iekf filter = filter_at();
    filter.state().velocity = Vec3(0.0, 1e308, 0.0);
    filter.state().gyroscope_bias = Vec3(0.0, 0.0, -1.5e308);
    Mat24 P = Mat24::Identity();
    P(13, 17) = P(17, 13) = 0.5;
    filter.set_covariance(P);
    const NominalState before = filter.state();
    Vec24 h = Vec24::Zero();
    h[13] = 1.0;
    // K ∝ (1, 0.5) on (v_y, b_g,z), clipped to norm 0.8: b_g,z moves by
    // about −0.36e308 and overflows.
    tavrine_core::set_debounce(0.0);
    constraint_update(filter, h, -1e308, 1e-6);
    tavrine_core::set_debounce(1.0);
    EXPECT_EQ(std::memcmp(&before, &filter.state(), sizeof before), 0);
    EXPECT_TRUE(filter.covariance() == P);
    EXPECT_EQ(log.count("Skipping a kinematic constraint that gives a non-finite state"), 1u);
  }
}

// Catches a wrong lever arm (rear axle for Ackermann), a gain not clipped to
// norm 0.8, or a constraint that moves position or attitude.
TEST(KinematicConstraints, AckermannLeverAndGainClip) {
  Iekf filter = filter_at();
  filter.state().position = Vec3(1.0, 2.0, 3.0);
  const NominalState before = filter.state();
  // Yaw rate 1 rad/s about a rear axle 1 m behind: the axle moves at
  // u = ω × r = (0, −1, 0), so the lateral innovation is +1; with P = I and
  // a tiny σ the gain (norm ≈ 1) is clipped to 0.8.
  apply_kinematic_constraints(filter, model(Tag::Ackermann, Vec3(-1.0, 0.0, 0.0)),
                              Vec3(0.0, 0.0, 1.0), 0.001);
  EXPECT_NEAR(filter.state().velocity.y(), 0.8, 1e-12);
  EXPECT_NEAR(filter.state().velocity.z(), 0.0, 1e-12);
  EXPECT_TRUE(filter.state().position == before.position);
  EXPECT_TRUE(filter.state().attitude.coeffs() == before.attitude.coeffs());
  expect_invariants(filter);
}

// Catches constraints on the wrong base_link axes, a missing base_link or
// extrinsic rotation, or constraints applied for Full3D.
TEST(KinematicConstraints, AxesPerModel) {
  struct Case {
    Tag tag;
    bool lateral, vertical;
  };
  const Case cases[] = {{Tag::Full3D, false, false},
                        {Tag::Holonomic2D, false, true},
                        {Tag::Differential, true, true}};
  // base_link = LiDAR rotated 90° about z, identity extrinsic: base_link y
  // is the IMU's −x axis.
  RigidTransform base_link;
  base_link.rotation = Quat(Eigen::AngleAxisd(M_PI / 2, Vec3::UnitZ()));
  for (const Case& c : cases) {
    Iekf filter(base_link, 9.81);
    filter.mark_initialised();
    filter.state().velocity = Vec3(1.0, 1.0, 1.0);
    apply_kinematic_constraints(filter, model(c.tag), Vec3::Zero(), 0.001);
    // Lateral base_link axis = IMU x (up to sign); vertical = IMU z.
    EXPECT_NEAR(filter.state().velocity.x(), c.lateral ? 0.2 : 1.0, 1e-9) << int(c.tag);
    EXPECT_NEAR(filter.state().velocity.y(), 1.0, 1e-9) << int(c.tag);
    EXPECT_NEAR(filter.state().velocity.z(), c.vertical ? 0.2 : 1.0, 1e-9) << int(c.tag);
    expect_invariants(filter);
  }
}

}  // namespace
}  // namespace tavrine_reg
