#pragma once

// Shared pieces of the filter tests: random states, the invariants every
// operation must keep, IMU samples from plain numbers.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "brisel/messages.hpp"
#include "iekf/iekf.hpp"
#include "platform/log.hpp"
#include "tavrine_core/settings.hpp"

namespace tavrine_reg::test {

inline Vec3 random_vec(std::mt19937_64& rng, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  return {u(rng), u(rng), u(rng)};
}

/// A random unit quaternion with w >= 0.
inline Quat random_rotation(std::mt19937_64& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  return with_nonnegative_w(Quat(n(rng), n(rng), n(rng), n(rng)).normalized());
}

inline NominalState random_state(std::mt19937_64& rng) {
  NominalState x;
  x.attitude = random_rotation(rng);
  x.extrinsic_rotation = random_rotation(rng);
  x.position = random_vec(rng, 20.0);
  x.extrinsic_translation = random_vec(rng, 0.5);
  x.velocity = random_vec(rng, 5.0);
  x.gyroscope_bias = random_vec(rng, 0.05);
  x.accelerometer_bias = random_vec(rng, 0.2);
  x.gravity = Vec3(0.0, 0.0, -9.81) + random_vec(rng, 0.3);
  return x;
}

/// What must hold after every step: finite values, unit quaternions with
/// w >= 0, P exactly symmetric and positive semi-definite.
inline void expect_invariants(const Iekf& filter) {
  const NominalState& x = filter.state();
  ASSERT_TRUE(x.all_finite());
  ASSERT_TRUE(filter.covariance().allFinite());
  EXPECT_NEAR(x.attitude.norm(), 1.0, 1e-12);
  EXPECT_NEAR(x.extrinsic_rotation.norm(), 1.0, 1e-12);
  EXPECT_GE(x.attitude.w(), 0.0);
  EXPECT_GE(x.extrinsic_rotation.w(), 0.0);
  const Mat24& P = filter.covariance();
  EXPECT_TRUE(P == P.transpose());
  const Eigen::SelfAdjointEigenSolver<Mat24> eigen(P);
  // Eigenvalues of a PSD matrix computed in double precision may come out
  // negative by rounding, relative to the largest.
  EXPECT_GE(eigen.eigenvalues().minCoeff(), -1e-12 * eigen.eigenvalues().cwiseAbs().maxCoeff());
}

/// The stamp nearest to `seconds` (whole nanoseconds).
inline brisel::Stamp stamp_at(double seconds) {
  const double sec = std::floor(seconds);
  auto nanos = static_cast<std::int64_t>(std::llround((seconds - sec) * 1e9));
  auto whole = static_cast<std::int64_t>(sec);
  if (nanos >= 1000000000) {
    nanos -= 1000000000;
    whole += 1;
  }
  return {static_cast<std::int32_t>(whole), static_cast<std::uint32_t>(nanos)};
}

inline brisel::ImuMessage imu_sample(double seconds, const Vec3& a, const Vec3& omega) {
  brisel::ImuMessage m;
  m.stamp = stamp_at(seconds);
  m.linear_acceleration = {a.x(), a.y(), a.z()};
  m.angular_velocity = {omega.x(), omega.y(), omega.z()};
  return m;
}

/// The settings the IMU side reads, at their default values.
inline tavrine_core::Settings imu_settings() {
  tavrine_core::Settings settings;
  settings.imu.covariance_gyroscope = Vec3::Constant(0.1);
  settings.imu.covariance_acceleration = Vec3::Constant(0.1);
  settings.imu.covariance_gyroscope_bias = Vec3::Constant(0.0001);
  settings.imu.covariance_acceleration_bias = Vec3::Constant(0.0001);
  settings.wheel.kinematic_constraint_std = 0.001;
  return settings;
}

/// Collects the records written while it lives (Warn and quieter levels).
class LogCapture {
 public:
  struct Record {
    platform::log::Level level;
    std::string target;
    std::string message;
  };

  LogCapture() {
    platform::log::install_for_testing(
        "warn", [this](platform::log::Level level, std::string_view target, std::string_view text) {
          records.push_back({level, std::string(target), std::string(text)});
        });
  }
  ~LogCapture() { platform::log::install_for_testing("off"); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Records whose message begins with `prefix`.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const Record& r : records) n += r.message.starts_with(prefix) ? 1u : 0u;
    return n;
  }

  std::vector<Record> records;
};

}  // namespace tavrine_reg::test
