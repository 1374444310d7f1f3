#pragma once

// Read-outs of the filter for reporting: copies that the caller can keep after
// releasing the registration state's lock.

#include <array>

#include "iekf/iekf.hpp"
#include "tavrine_reg/state_snapshot.hpp"

namespace tavrine_reg {

/// The estimate of `filter`, with both rotations in their reported form
/// (`reported_quaternion`) and `body_rate` (the IMU side's last
/// bias-corrected rate, rad/s) as the angular velocity.
StateSnapshot state_snapshot(const Iekf& filter, const Vec3& body_rate) noexcept;

/// 6×6 row-major pose covariance: the position block (slots 0–2) and the
/// attitude block (slots 3–5) of P; the cross blocks are zero.
std::array<double, 36> extract_pose_covariance(const Iekf& filter) noexcept;

/// 6×6 row-major twist covariance: the velocity block (slots 12–14) of P,
/// 0.0001 in all nine angular entries, zero cross blocks.
std::array<double, 36> extract_twist_covariance(const Iekf& filter) noexcept;

}  // namespace tavrine_reg
