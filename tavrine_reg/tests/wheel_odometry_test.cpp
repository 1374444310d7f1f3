// Wheel-odometry velocity updates and kinematic constraints.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "filter_test_support.hpp"
#include "iekf/wheel_odometry.hpp"
#include "iekf/wheel_reading_gate.hpp"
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
    fuse_wheel_odometry(filter, odom(10.0, Vec3(2.0, 0.0, 0.0)), model(c.tag), 1e-12, Vec3::Zero());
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
                        model(Tag::Differential), c.wheel_variance, Vec3::Zero());
    // P[f, f] = 1 becomes 1 − 1/(1 + ν) = ν/(1 + ν).
    EXPECT_NEAR(filter.covariance()(12, 12), c.nu / (1.0 + c.nu), 1e-15);
    EXPECT_NEAR(filter.state().velocity.x(), 1.0 / (1.0 + c.nu), 1e-15);
  }
}

// Catches a gain or covariance update that is not the scalar Kalman update,
// one that moves other slots of the nominal state or shrinks their variance
// although they did not move, or a gate of its own that refuses a large
// innovation the hooks have admitted.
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

  // Coupled to the attitude, whose nominal state the update leaves: the
  // attitude's variance stays, the coupling shrinks with v_x's deviation.
  Iekf coupled = filter_at();
  Mat24 P = Mat24::Identity();
  P(3, 12) = P(12, 3) = 0.5;
  coupled.set_covariance(P);
  velocity_update(coupled, 0, 2.0, 1.0);  // K_f = 0.5
  EXPECT_DOUBLE_EQ(coupled.covariance()(3, 3), 1.0);
  EXPECT_DOUBLE_EQ(coupled.covariance()(3, 12), 0.25);
  EXPECT_DOUBLE_EQ(coupled.covariance()(12, 12), 0.5);

  // A filter sure of its velocity (P = 1e-6, ν = 0.001) and y = 3 m/s,
  // about 90 σ: moved by P/S·y.
  Iekf sure = filter_at();
  sure.set_covariance(Mat24::Identity() * 1e-6);
  velocity_update(sure, 0, 3.0, 0.001);
  EXPECT_NEAR(sure.state().velocity.x(), 1e-6 / 1.001e-3 * 3.0, 1e-15);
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
  fuse_wheel_odometry(filter, odom(9.0, Vec3(1.0, 0.0, 0.0)), model(Tag::Full3D), std::nullopt,
                      Vec3::Zero());
  fuse_wheel_odometry(filter, odom(9.5, Vec3(1.0, 0.0, 0.0)), model(Tag::Full3D), std::nullopt,
                      Vec3::Zero());
  tavrine_core::set_debounce(1.0);
  EXPECT_LE(log.count("Odometry message time 9 is older than filter time 10. Skipping."), 1u);
  EXPECT_EQ(filter.time(), 10.0);
  EXPECT_TRUE(filter.state().velocity.isZero(0.0));
  for (const auto& r : log.records) EXPECT_EQ(r.target, "tavrine_reg::iekf");

  // Before the initialisation nothing happens.
  Iekf fresh(RigidTransform{}, 9.81);
  fuse_wheel_odometry(fresh, odom(5.0, Vec3(1.0, 0.0, 0.0)), model(Tag::Full3D), std::nullopt,
                      Vec3::Zero());
  EXPECT_EQ(fresh.time(), 0.0);
  EXPECT_TRUE(fresh.state().velocity.isZero(0.0));
}

// One reading fed to the gate: stamp (s), twist (m/s), whether it is admitted.
struct Reading {
  double t;
  Vec3 twist;
  bool admitted;
};

// `n` readings of `twist` 20 ms apart from `from`, each expected `admitted`.
std::vector<Reading> readings(double from, int n, const Vec3& twist, bool admitted) {
  std::vector<Reading> out;
  for (int k = 0; k < n; ++k) out.push_back({from + 0.02 * k, twist, admitted});
  return out;
}

std::vector<Reading> operator+(std::vector<Reading> a, const std::vector<Reading>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Catches a gate that refuses honest readings (a lever arm of 1.5 m at
// 1.5 rad/s with a wheel-scale error of 5 % at 45 m/s, 1 g of braking, a
// zero or tiny variance, a filter that has drifted and whose readings agree
// with each other), that lets a faulty reading through (20 m/s off, huge,
// infinite or NaN), that compares with readings outside the 0.5 s before
// the reading (older, or stamped after it), or that lets refused readings
// vouch for each other without a bound. The filter (heading 0, base_link =
// IMU axes, Full3D) is sure of its velocity (P = 1e-6·I), as it is in
// practice, and stands at each reading's stamp: the chi-square term is
// sqrt(10.83·0.001001) = 0.104 m/s. Every message has a zero covariance.
TEST(WheelReadingGate, AdmitsHonestAndRefusesFaultyReadings) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kMax = std::numeric_limits<double>::max();
  const Vec3 v(10.0, 0.0, 0.0);
  struct Case {
    const char* name;
    Vec3 filter_velocity;  // world, m/s
    std::vector<Reading> readings;
    std::optional<double> wheel_variance = std::nullopt;
    // From this stamp on (s) the filter's velocity is `drifted`.
    double drift_from = kInf;
    Vec3 drifted = Vec3::Zero();
  };
  std::vector<Case> cases;
  const Vec3 outliers[] = {{30.0, 0.0, 0.0},       {10.0, -20.0, 0.0}, {1000.0, 0.0, 0.0},
                           {1e308, 0.0, 0.0},      {-1e308, 0.0, 0.0}, {kMax, kMax, kMax},
                           {1e200, -1e200, 1e160}, {kInf, 0.0, 0.0},   {-kInf, kInf, 0.0},
                           {kNaN, kNaN, kNaN},     {10.0, 0.0, kNaN}};
  for (const Vec3& outlier : outliers) {
    cases.push_back({"isolated outlier", v,
                     readings(10.0, 4, v, true) + readings(10.08, 1, outlier, false) +
                         readings(10.1, 3, v, true)});
  }
  // Faster than any ground vehicle, or 20 m/s off a filter that holds the
  // velocity: refused however often it repeats, after a silence of 0.6 s
  // (nothing recent to compare with) or straight after honest readings.
  const Vec3 repeated[] = {{1e308, 0.0, 0.0}, {1000.0, 0.0, 0.0}, {-70.5, 0.0, 0.0},
                           {30.0, 0.0, 0.0},  {10.0, 20.0, 0.0},  {-10.0, 0.0, 0.0}};
  for (const Vec3& fault : repeated) {
    cases.push_back({"repeated after a silence", v,
                     readings(10.0, 3, v, true) + readings(10.64, 5, fault, false) +
                         readings(10.74, 2, v, true)});
    cases.push_back({"stuck for 2 s", v,
                     readings(10.0, 3, v, true) + readings(10.06, 100, fault, false) +
                         readings(12.06, 2, v, true)});
  }
  // The IMU 1.5 m ahead of the base_link while turning at 1.5 rad/s moves
  // 2.25 m/s sideways to it, and the wheels read 5 % short of 45 m/s.
  const Vec3 worst(42.75, 0.0, 0.0);
  const Vec3 imu_velocity(45.0, 2.25, 0.0);
  cases.push_back({"lever arm and scale error", imu_velocity, readings(10.0, 10, worst, true)});
  cases.push_back({"lever arm and scale error, configured variance 1e-12", imu_velocity,
                   readings(10.0, 3, worst, true), 1e-12});
  cases.push_back({"highway at 45 m/s, turning", Vec3(44.9, 2.25, 0.0),
                   readings(10.0, 10, Vec3(45.0, 0.0, 0.0), true)});
  // Braking at 1 g from 45 m/s, read at 10 Hz, the filter stuck at rest
  // from the start: the first two readings have no admitted ones to agree
  // with, and only one refused before the second; the third agrees with both
  // refused ones, and the filter, never helped by a reading, may have
  // drifted any distance. Each later one agrees with those before it.
  std::vector<Reading> braking = {{10.0, Vec3(45.0, 0.0, 0.0), false},
                                  {10.1, Vec3(44.019, 0.0, 0.0), false}};
  for (int k = 2; k < 20; ++k) {
    braking.push_back({10.0 + 0.1 * k, Vec3(45.0 - 0.981 * k, 0.0, 0.0), true});
  }
  cases.push_back({"1 g braking, filter far off", Vec3::Zero(), braking});
  cases.push_back({"filter drifted by 2 m/s", Vec3(12.0, 0.0, 0.0), readings(10.0, 10, v, true)});
  cases.push_back({"filter drifted by 8 m/s", Vec3(18.0, 0.0, 0.0),
                   readings(10.0, 2, v, false) + readings(10.04, 10, v, true)});
  // Drifted by 8 m/s over 10 s without readings: 1 m/s² allows 10 m/s.
  cases.push_back(
      {"filter drifted by 8 m/s during a silence of 10 s", v,
       readings(10.0, 3, v, true) + readings(20.04, 2, v, false) + readings(20.08, 5, v, true),
       std::nullopt, 20.0, Vec3(18.0, 0.0, 0.0)});
  // 8 m/s in 1 s is not a drift: the readings are refused, however well
  // they agree with each other (a wheel stuck while the filter holds).
  cases.push_back({"8 m/s off after a silence of 1 s", v,
                   readings(10.0, 3, v, true) + readings(11.04, 20, v, false), std::nullopt, 11.0,
                   Vec3(18.0, 0.0, 0.0)});
  // A wheel stuck at 0 on a car at 8 m/s: refused until 1 m/s² times the
  // time since the last admitted reading (10.04 s) makes up the 2.9 m/s
  // beyond 5 m/s and the chi-square term (2.82 s at 12.86 s, 3.06 s at 13.1 s).
  cases.push_back({"stuck at 0, the filter at 8 m/s", Vec3(8.0, 0.0, 0.0),
                   readings(10.0, 3, Vec3(8.0, 0.0, 0.0), true) +
                       readings(10.06, 141, Vec3::Zero(), false) +
                       readings(13.1, 2, Vec3::Zero(), true)});
  // The median, unlike a mean, is not dragged off by one outlier.
  cases.push_back({"outlier while the filter has drifted", Vec3(18.0, 0.0, 0.0),
                   readings(10.0, 2, v, false) + readings(10.04, 3, v, true) +
                       readings(10.1, 1, Vec3(40.0, 0.0, 0.0), false) +
                       readings(10.12, 3, v, true)});
  cases.push_back({"first reading 20 m/s off the filter", Vec3::Zero(),
                   readings(10.0, 1, Vec3(20.0, 0.0, 0.0), false)});
  // Non-finite and implausible readings are not remembered: the refused
  // finite ones between them still vouch for the next.
  for (const Vec3& wild : {Vec3(kInf, 0.0, 0.0), Vec3(1000.0, 0.0, 0.0)}) {
    cases.push_back({"non-finite or implausible readings forgotten", Vec3(18.0, 0.0, 0.0),
                     readings(10.0, 1, v, false) + readings(10.02, 2, wild, false) +
                         readings(10.06, 1, v, false) + readings(10.08, 2, wild, false) +
                         readings(10.12, 1, v, true)});
  }
  // After a silence longer than 0.5 s, or a stamp that goes backward, the
  // readings before no longer vouch: the filter judges, and 0.6 s do not
  // let it drift by 8 m/s.
  cases.push_back(
      {"after a silence", Vec3(18.0, 0.0, 0.0),
       readings(10.0, 2, v, false) + readings(10.04, 2, v, true) + readings(10.6, 3, v, false)});
  cases.push_back({"stamp going backward", Vec3(18.0, 0.0, 0.0),
                   readings(10.0, 2, v, false) + readings(10.04, 2, v, true) +
                       readings(9.9, 1, v, false) + readings(10.08, 1, v, true)});
  cases.push_back(
      {"stamp going backward, honest", v, readings(10.0, 3, v, true) + readings(9.9, 1, v, true)});

  const LogCapture log;  // keeps the refusal records off the terminal
  for (const Case& c : cases) {
    Iekf filter = filter_at();
    filter.set_covariance(Mat24::Identity() * 1e-6);
    WheelReadingGate gate;
    for (const Reading& r : c.readings) {
      filter.state().velocity = r.t < c.drift_from ? c.filter_velocity : c.drifted;
      filter.set_time(r.t);  // the propagation stops just short of each stamp
      EXPECT_EQ(gate.admit(filter, odom(r.t, r.twist), model(Tag::Full3D), c.wheel_variance,
                           Vec3::Zero()),
                r.admitted)
          << c.name << ": " << r.twist.transpose() << " at " << r.t;
    }
  }
}

// Catches readings that drift off together and drag the filter along, each
// close to the filter that the one before moved (a slipping wheel), and a
// pull that refuses honest readings: a 5 % scale error under 1 g of
// braking, and a filter that drifted by 8 m/s during a silence of 10 s and
// is pulled back. The filter predicts the true change of the velocity (an
// exact IMU) plus its own drift, and moves half-way to every reading the
// gate admits, which the hooks report as the pull. Readings at 50 Hz along
// world x; P = 1e-6·I, zero covariance.
TEST(WheelReadingGate, ReadingsThatDragTheFilterAlongAreRefused) {
  using Speed = std::function<double(double)>;  // m/s at t s
  struct Case {
    const char* name;
    Speed truth, reading;
    Speed drift = [](double) { return 0.0; };   // of the filter, unaided
    double silent_from = 0.0, silent_to = 0.0;  // no readings in [from, to)
    // Whether the reading at t is refused; nullopt: either.
    std::function<std::optional<bool>(double)> refused;
  };
  const auto constant = [](double v) { return [v](double) { return v; }; };
  // From 10 m/s, +10 m/s² from 1 s on for 2 s, then stuck at +20 m/s.
  const Speed slip = [](double t) { return 10.0 + 10.0 * std::clamp(t - 1.0, 0.0, 2.0); };
  const Speed braking = [](double t) { return std::max(45.0 - 9.81 * t, 0.0); };
  const Case cases[] = {
      {"wheel slipping at 10 m/s²", constant(10.0), slip, constant(0.0), 0.0, 0.0,
       [&](double t) -> std::optional<bool> {
         // Stuck that long, the wheel may be taken once the filter may have
         // drifted as far.
         if (t > 5.0) return std::nullopt;
         const double off = slip(t) - 10.0;
         if (off < 4.0) return false;
         if (off > 6.0) return true;
         return std::nullopt;
       }},
      {"5 % scale error under 1 g of braking", braking, [&](double t) { return 0.95 * braking(t); },
       constant(0.0), 0.0, 0.0, [](double) -> std::optional<bool> { return false; }},
      // Back after the silence, the first two readings have no recent ones
      // to agree with; the third agrees with them and the filter may have
      // drifted by 11 m/s since the last admitted reading.
      {"filter drifted by 8 m/s during a silence", constant(10.0), constant(10.0),
       [](double t) { return 0.8 * std::clamp(t - 1.0, 0.0, 10.0); }, 0.1, 11.0,
       [](double t) -> std::optional<bool> { return t >= 11.0 && t < 11.03; }},
  };
  const LogCapture log;  // keeps the refusal records off the terminal
  for (const Case& c : cases) {
    Iekf filter = filter_at();
    filter.set_covariance(Mat24::Identity() * 1e-6);
    WheelReadingGate gate;
    double v = c.truth(0.0);  // the filter's speed
    double last = 0.0;
    for (int k = 0; k <= 750; ++k) {
      const double t = 0.02 * k;
      if (t >= c.silent_from && t < c.silent_to) continue;
      v += c.truth(t) - c.truth(last) + c.drift(t) - c.drift(last);
      last = t;
      filter.state().velocity = Vec3(v, 0.0, 0.0);
      filter.set_time(10.0 + t);
      const double z = c.reading(t);
      const bool admitted = gate.admit(filter, odom(10.0 + t, Vec3(z, 0.0, 0.0)),
                                       model(Tag::Full3D), std::nullopt, Vec3::Zero());
      const std::optional<bool> refused = c.refused(t);
      if (refused) {
        EXPECT_EQ(!admitted, *refused) << c.name << ": " << z << " m/s at " << t;
      }
      if (admitted) {
        const double change = 0.5 * (z - v);
        v += change;
        gate.pulled(10.0 + t, Vec3(change, 0.0, 0.0));
      }
    }
  }
}

// Catches a refusal that goes unreported, a record that is not debounced
// under its key (one per reading at the odometry rate), or one that does
// not name the reading.
TEST(WheelReadingGate, RefusalRecordIsDebounced) {
  const LogCapture log;
  const Iekf filter = filter_at();
  WheelReadingGate gate;
  tavrine_core::set_debounce(0.0);
  EXPECT_FALSE(
      gate.admit(filter, odom(10.0, Vec3(50.0, 0.0, 0.0)), model(Tag::Full3D), {}, Vec3::Zero()));
  EXPECT_FALSE(
      gate.admit(filter, odom(10.02, Vec3(kNaN, 0.0, 0.0)), model(Tag::Full3D), {}, Vec3::Zero()));
  EXPECT_FALSE(
      gate.admit(filter, odom(10.04, Vec3(-70.5, 0.0, 0.0)), model(Tag::Full3D), {}, Vec3::Zero()));
  tavrine_core::set_debounce(1000.0);
  EXPECT_FALSE(gate.admit(filter, odom(10.06, Vec3(-700.0, 0.0, 0.0)), model(Tag::Full3D), {},
                          Vec3::Zero()));
  EXPECT_FALSE(
      gate.admit(filter, odom(10.08, Vec3(-50.0, 0.0, 0.0)), model(Tag::Full3D), {}, Vec3::Zero()));
  tavrine_core::set_debounce(1.0);
  ASSERT_EQ(log.records.size(), 3u);
  EXPECT_EQ(log.records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(log.records[0].target, "tavrine_reg::iekf");
  EXPECT_EQ(log.records[0].message,
            "Skipping odometry reading at 10.000000: twist (50, 0, 0) m/s agrees with neither "
            "the recent readings nor the filter's velocity");
  EXPECT_EQ(log.records[1].message, "Skipping odometry reading at 10.020000: non-finite twist");
  EXPECT_EQ(log.records[2].message,
            "Skipping odometry reading at 10.040000: twist (-70.5, 0, 0) m/s is faster than any "
            "ground vehicle");
}

// Catches a reading taken for the IMU's velocity although it gives the
// base_link's (the lever arm left out or turned the wrong way), or a rate
// that keeps the gyroscope bias: fused through the hooks with the rate of
// the last constraint, or before any with the rate they were made with.
TEST(WheelOdometry, ReadingsGiveTheImuVelocity) {
  // The base_link origin 1.2 m behind and 0.5 m below the IMU (the LiDAR
  // sits on the IMU, all axes alike), turning at 0.5 rad/s (0.6 rad/s
  // measured, 0.1 rad/s of it bias): the IMU moves 0.6 m/s sideways.
  RigidTransform base_link;
  base_link.translation = Vec3(1.2, 0.0, 0.5);
  for (const bool constrained : {false, true}) {
    Iekf filter(base_link, 9.81);
    filter.set_time(10.0);
    filter.mark_initialised();
    filter.state().gyroscope_bias = Vec3(0.0, 0.0, 0.1);
    WheelReadingGate gate;
    WheelOdometry hooks(model(Tag::Full3D), 0.001, 1e-12, gate,
                        constrained ? Vec3::Zero() : Vec3(0.0, 0.0, 0.5));
    if (constrained) hooks.constrain(filter, Vec3(0.0, 0.0, 0.6));
    const brisel::OdomMessage reading = odom(10.0, Vec3(2.0, 0.0, 0.0));
    EXPECT_TRUE(hooks.admit(filter, reading));
    hooks.fuse(filter, reading);
    EXPECT_TRUE(filter.state().velocity.isApprox(Vec3(2.0, 0.6, 0.0), 1e-9))
        << constrained << ": " << filter.state().velocity.transpose();
  }
}

// Catches an update that writes a non-finite result into the filter. Both
// start from finite values: a velocity and a measurement near the largest
// double of opposite signs, whose innovation overflows, and a
// velocity-bias coupling that carries a huge lateral innovation into a bias
// already near the largest double.
TEST(WheelOdometry, UpdatesThatWouldOverflowChangeNothing) {
  const LogCapture log;
  {
    Iekf filter = filter_at();
    filter.state().velocity.x() = -1.5e308;
    const Mat24 P = filter.covariance();
    const NominalState before = filter.state();
    velocity_update(filter, 0, 1.5e308, 1.0);  // y = 3e308 overflows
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
