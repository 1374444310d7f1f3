/*
 * Applies a 24-slot error vector to a nominal state and recovers such a vector from two states.
 * Both directions must use the same slots and keep the rotation increment on the right; changing
 * one alone breaks the round trip.
 */
#include "iekf/state.hpp"

namespace tavrine_reg {
namespace {

// Log(ȳ ⊗ x) with both signs fixed so that the angle lies in [0, π].
Vec3 rotation_difference(const Quat& x, const Quat& y) {
  // The conjugate is the inverse only for a unit quaternion. With y at 30° and x at 90° about z,
  // the result is (0, 0, π/3).
  return so3_log(compose(with_nonnegative_w(y).conjugate(), x));
}

}  // namespace

bool NominalState::all_finite() const noexcept {
  // Tests finiteness only; quaternion norms are not checked.
  return attitude.coeffs().allFinite() && extrinsic_rotation.coeffs().allFinite() &&
         position.allFinite() && extrinsic_translation.allFinite() && velocity.allFinite() &&
         gyroscope_bias.allFinite() && accelerometer_bias.allFinite() && gravity.allFinite();
}

NominalState boxplus(const NominalState& x, const Vec24& dx) noexcept {
  NominalState out = x;
  out.position += dx.segment<3>(slot::kPosition);
  // Right multiplication makes this increment a turn about IMU axes; the extrinsic one below turns
  // about LiDAR axes.
  out.attitude = compose(x.attitude, so3_exp(dx.segment<3>(slot::kAttitude)));
  out.extrinsic_rotation =
      compose(x.extrinsic_rotation, so3_exp(dx.segment<3>(slot::kExtrinsicRotation)));
  out.extrinsic_translation += dx.segment<3>(slot::kExtrinsicTranslation);
  out.velocity += dx.segment<3>(slot::kVelocity);
  out.gyroscope_bias += dx.segment<3>(slot::kGyroscopeBias);
  out.accelerometer_bias += dx.segment<3>(slot::kAccelerometerBias);
  out.gravity += dx.segment<3>(slot::kGravity);
  return out;
}

Vec24 boxminus(const NominalState& x, const NominalState& y) noexcept {
  // Eigen leaves d uninitialised; the eight three-slot segments below must cover all 24 entries.
  Vec24 d;
  d.segment<3>(slot::kPosition) = x.position - y.position;
  d.segment<3>(slot::kAttitude) = rotation_difference(x.attitude, y.attitude);
  d.segment<3>(slot::kExtrinsicRotation) =
      rotation_difference(x.extrinsic_rotation, y.extrinsic_rotation);
  d.segment<3>(slot::kExtrinsicTranslation) = x.extrinsic_translation - y.extrinsic_translation;
  d.segment<3>(slot::kVelocity) = x.velocity - y.velocity;
  d.segment<3>(slot::kGyroscopeBias) = x.gyroscope_bias - y.gyroscope_bias;
  d.segment<3>(slot::kAccelerometerBias) = x.accelerometer_bias - y.accelerometer_bias;
  d.segment<3>(slot::kGravity) = x.gravity - y.gravity;
  return d;
}

}  // namespace tavrine_reg
