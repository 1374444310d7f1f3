#pragma once

// A known smooth motion of the IMU and the noiseless samples it produces.
// At rest, level, at the origin until `start`; then each axis moves as
// A·(τ − sin(wτ)/w), so position, velocity and acceleration all start at 0,
// while yaw and pitch turn the same way.

#include <cmath>

#include "brisel/messages.hpp"
#include "filter_test_support.hpp"
#include "iekf/so3.hpp"

namespace tavrine_reg::test {

class Motion {
 public:
  /// `accel_unit`: the m/s² in one unit of the reported accelerations (9.81
  /// for an IMU that reports in g).
  explicit Motion(double start, double accel_unit = 1.0) : start_(start), unit_(accel_unit) {}

  static constexpr double kGravity = 9.81;

  Vec3 position(double t) const { return shape(t, 0); }
  Vec3 velocity(double t) const { return shape(t, 1); }
  Vec3 acceleration(double t) const { return shape(t, 2); }

  /// IMU → world.
  Mat3 attitude(double t) const {
    return (Eigen::AngleAxisd(angle(t, kYaw, 0), Vec3::UnitZ()) *
            Eigen::AngleAxisd(angle(t, kPitch, 0), Vec3::UnitY()))
        .toRotationMatrix();
  }

  /// Rate in IMU axes: Ṙ = R·[ω]×.
  Vec3 body_rate(double t) const {
    const Mat3 pitch(Eigen::AngleAxisd(angle(t, kPitch, 0), Vec3::UnitY()));
    return pitch.transpose() * Vec3(0.0, 0.0, angle(t, kYaw, 1)) +
           Vec3(0.0, angle(t, kPitch, 1), 0.0);
  }

  /// What an accelerometer measures: Rᵀ·(p̈ − g), g = (0, 0, −9.81).
  Vec3 specific_force(double t) const {
    return attitude(t).transpose() * (acceleration(t) + Vec3(0.0, 0.0, kGravity));
  }

  /// The sample at the stamp nearest to `t`, evaluated at that stamp.
  brisel::ImuMessage sample(double t) const {
    brisel::ImuMessage m = imu_sample(t, Vec3::Zero(), Vec3::Zero());
    const double at = m.stamp.seconds();
    const Vec3 f = specific_force(at) / unit_;
    const Vec3 w = body_rate(at);
    m.linear_acceleration = {f.x(), f.y(), f.z()};
    m.angular_velocity = {w.x(), w.y(), w.z()};
    return m;
  }

 private:
  struct Wave {
    double amplitude;
    double frequency;
  };
  static constexpr Wave kAxes[3] = {{0.6, 2.0}, {0.4, 3.1}, {0.15, 1.4}};
  static constexpr Wave kYaw = {0.35, 2.6};
  static constexpr Wave kPitch = {0.08, 1.9};

  // derivative 0, 1 or 2 of A·(τ − sin(wτ)/w), zero before the start.
  double angle(double t, Wave wave, int derivative) const {
    const double tau = t - start_;
    if (tau <= 0.0) return 0.0;
    const double w = wave.frequency;
    switch (derivative) {
      case 0: return wave.amplitude * (tau - std::sin(w * tau) / w);
      case 1: return wave.amplitude * (1.0 - std::cos(w * tau));
      default: return wave.amplitude * w * std::sin(w * tau);
    }
  }

  Vec3 shape(double t, int derivative) const {
    return {angle(t, kAxes[0], derivative), angle(t, kAxes[1], derivative),
            angle(t, kAxes[2], derivative)};
  }

  double start_;
  double unit_;
};

}  // namespace tavrine_reg::test
