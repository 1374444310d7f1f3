#pragma once

// The filter's nominal state and its 24-slot error state, joined by boxplus
// (apply an error-state increment) and boxminus (the increment between two
// states). Frames: the attitude maps IMU vectors into the world frame, the
// extrinsic maps LiDAR vectors into the IMU frame. Metres, seconds, radians.

#include <Eigen/Core>

#include "iekf/so3.hpp"

namespace tavrine_reg {

inline constexpr int kStateDim = 24;
inline constexpr int kNoiseDim = 12;

using Vec24 = Eigen::Matrix<double, kStateDim, 1>;
using Mat24 = Eigen::Matrix<double, kStateDim, kStateDim>;
using Mat12 = Eigen::Matrix<double, kNoiseDim, kNoiseDim>;
using Mat24x12 = Eigen::Matrix<double, kStateDim, kNoiseDim>;
using Mat12x24 = Eigen::Matrix<double, kNoiseDim, kStateDim>;

/// First slot of each quantity in the error state (three slots each).
/// Rotations are perturbed on the right: R ← R·Exp(δθ); all others add.
namespace slot {
inline constexpr int kPosition = 0;
inline constexpr int kAttitude = 3;
inline constexpr int kExtrinsicRotation = 6;
inline constexpr int kExtrinsicTranslation = 9;
inline constexpr int kVelocity = 12;
inline constexpr int kGyroscopeBias = 15;
inline constexpr int kAccelerometerBias = 18;
inline constexpr int kGravity = 21;
}  // namespace slot

/// First input of each noise in the process noise Q (three inputs each).
namespace noise {
inline constexpr int kGyroscope = 0;
inline constexpr int kAccelerometer = 3;
inline constexpr int kGyroscopeBias = 6;
inline constexpr int kAccelerometerBias = 9;
}  // namespace noise

/// A rigid transform: p ↦ rotation·p + translation.
struct RigidTransform {
  Quat rotation = Quat::Identity();
  Vec3 translation = Vec3::Zero();
};

/// The filter's current estimate. Both quaternions are unit quaternions with
/// a non-negative scalar part.
struct NominalState {
  Quat attitude = Quat::Identity();            ///< IMU → world
  Quat extrinsic_rotation = Quat::Identity();  ///< LiDAR → IMU
  Vec3 position = Vec3::Zero();                ///< IMU origin, world frame, m
  Vec3 extrinsic_translation = Vec3::Zero();   ///< LiDAR origin, IMU frame, m
  Vec3 velocity = Vec3::Zero();                ///< IMU velocity, world frame, m/s
  Vec3 gyroscope_bias = Vec3::Zero();          ///< rad/s, subtracted from rates
  Vec3 accelerometer_bias = Vec3::Zero();      ///< m/s², subtracted from accelerations
  Vec3 gravity = Vec3::Zero();                 ///< world frame, m/s²

  /// True when every value is finite.
  bool all_finite() const noexcept;
};

/// `x` moved by the increment `dx`: positions, velocity, biases and gravity
/// add their slots, the two rotations take R·Exp(δθ) with the sign rule of
/// `compose`. Allocates nothing.
NominalState boxplus(const NominalState& x, const Vec24& dx) noexcept;

/// The increment from `y` to `x`, so that boxplus(y, boxminus(x, y)) == x up
/// to rounding (rotation parts in [0, π]).
Vec24 boxminus(const NominalState& x, const NominalState& y) noexcept;

}  // namespace tavrine_reg
