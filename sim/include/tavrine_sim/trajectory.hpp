#pragma once

// A smooth, known motion of the IMU (the body) with its derivatives, from
// which the sensors are sampled and the ground truth is read.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace tavrine_sim {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

/// A rigid pose: p ↦ rotation·p + translation.
struct Pose {
  Mat3 rotation = Mat3::Identity();
  Vec3 translation = Vec3::Zero();

  Pose operator*(const Pose& other) const {
    return {rotation * other.rotation, rotation * other.translation + translation};
  }
  Pose inverse() const { return {rotation.transpose(), -rotation.transpose() * translation}; }
};

/// A drive along world +x in a levelled world frame (z up): at rest at
/// `start` until `start + rest`, then forward at a speed that approaches
/// `speed` with time constant `ramp`, with a gentle lateral weave, a small
/// vertical bounce and small oscillations of yaw, pitch and roll (each of
/// the form A·(1 − cos ωτ), so that it starts from rest smoothly).
struct Drive {
  Vec3 start_position = Vec3(0.0, 0.0, 1.8);
  double start = 0.0;  ///< s
  double rest = 1.0;   ///< s at rest first
  double speed = 5.0;  ///< m/s
  double ramp = 1.5;   ///< s
  double weave = 0.8;  ///< lateral amplitude, m
  double bounce = 0.05;
  double yaw = 0.15, pitch = 0.02, roll = 0.03;  ///< rad

  /// Body (IMU) → world.
  Pose pose(double t) const;
  Vec3 velocity(double t) const;      ///< world frame, m/s
  Vec3 acceleration(double t) const;  ///< world frame, m/s²
  Vec3 body_rate(double t) const;     ///< body frame, rad/s
};

}  // namespace tavrine_sim
