/*
 * Turns the filter's estimate and covariance into plain values that no longer refer to the filter.
 * Vectors are copied entry by entry, rotations pass through reported_quaternion, and copy_block
 * places 3×3 diagonal blocks in a zeroed 6×6 array.
 */
#include "iekf/readout.hpp"

namespace tavrine_reg {
namespace {

std::array<double, 3> to_array(const Vec3& v) { return {v.x(), v.y(), v.z()}; }

// Copies the 3×3 block of P at (first, first) into the 6×6 row-major `out` at
// (at, at).
void copy_block(const Mat24& P, int first, std::array<double, 36>& out, int at) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // With at = 3, r = 1, c = 2 the index is 6·4 + 3 + 2 = 29: row 4, column 5.
      out[static_cast<std::size_t>(6 * (at + r) + at + c)] = P(first + r, first + c);
    }
  }
}

}  // namespace

StateSnapshot state_snapshot(const Iekf& filter, const Vec3& body_rate) noexcept {
  const NominalState& x = filter.state();
  StateSnapshot s;
  s.orientation = reported_quaternion(x.attitude);
  s.position = to_array(x.position);
  s.velocity = to_array(x.velocity);
  s.angular_velocity = to_array(body_rate);
  s.extrinsic_rotation = reported_quaternion(x.extrinsic_rotation);
  s.extrinsic_translation = to_array(x.extrinsic_translation);
  s.accelerometer_bias = to_array(x.accelerometer_bias);
  s.gyroscope_bias = to_array(x.gyroscope_bias);
  return s;
}

std::array<double, 36> extract_pose_covariance(const Iekf& filter) noexcept {
  std::array<double, 36> out{};
  copy_block(filter.covariance(), slot::kPosition, out, 0);
  // Attitude errors are right perturbations, so this block is in IMU axes while the position block
  // is in world axes.
  copy_block(filter.covariance(), slot::kAttitude, out, 3);
  return out;
}

std::array<double, 36> extract_twist_covariance(const Iekf& filter) noexcept {
  std::array<double, 36> out{};
  copy_block(filter.covariance(), slot::kVelocity, out, 0);
  for (std::size_t r = 3; r < 6; ++r) {
    // The error state has no angular-velocity slots, so P cannot supply this block.
    for (std::size_t c = 3; c < 6; ++c) out[6 * r + c] = 0.0001;
  }
  return out;
}

}  // namespace tavrine_reg
