#pragma once

// The rotation-group operations of the filter on unit quaternions: exponential
// and logarithm with their series near zero, composition with the increment on
// the right, and the cross-product matrix. Quaternions are Hamilton
// quaternions; every result keeps a non-negative scalar part.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>

namespace tavrine_reg {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using Quat = Eigen::Quaterniond;

/// Below this squared angle (rad²) Exp and Log use their Taylor series; above
/// it sin, cos and atan2 are accurate to double precision.
inline constexpr double kSo3SeriesThreshold = 1e-12;

/// The unit quaternion of the rotation vector `theta` (rad):
/// (cos(θ/2), sin(θ/2)/θ · theta), negated when its scalar part is negative,
/// so a rotation by more than π comes out as the equal rotation the other way.
Quat so3_exp(const Vec3& theta) noexcept;

/// The rotation vector of the unit quaternion `q`, which must have w >= 0:
/// 2·atan2(|v|, w)/|v| · v, an angle in [0, π].
Vec3 so3_log(const Quat& q) noexcept;

/// a ⊗ b, negated when its scalar part is negative.
Quat compose(const Quat& a, const Quat& b) noexcept;

/// `q`, or −q when its scalar part is negative (the same rotation).
Quat with_nonnegative_w(const Quat& q) noexcept;

/// The cross-product matrix: skew(a)·b = a × b.
Mat3 skew(const Vec3& a) noexcept;

/// The rotation of `q` as reported outside the filter, stored x, y, z, w: its
/// rotation matrix projected onto the nearest rotation and converted back by
/// the trace rule (largest of trace and diagonal as the pivot). The sign may
/// differ from `q`; the rotation is the same. A non-finite `q` gives NaN.
std::array<double, 4> reported_quaternion(const Quat& q) noexcept;

/// The trace-rule conversion alone, for a rotation matrix `m`; x, y, z, w.
std::array<double, 4> trace_rule_quaternion(const Mat3& m) noexcept;

}  // namespace tavrine_reg
