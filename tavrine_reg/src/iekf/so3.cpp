/*
 * Converts between rotation vectors, unit quaternions and matrices. Products go through compose,
 * whose sign rule gives so3_log the non-negative w it needs. Reporting goes from quaternion to
 * matrix to nearest rotation to trace rule, and that last step picks its own sign.
 */
#include "iekf/so3.hpp"

#include <cmath>
#include <limits>

#include "platform/rotation.hpp"

namespace tavrine_reg {

Quat so3_exp(const Vec3& theta) noexcept {
  const double theta2 = theta.squaredNorm();
  double s = 0.0;  // sin(θ/2)/θ
  double c = 0.0;  // cos(θ/2)
  // Also keeps a zero vector away from the division by angle: it gives s = 0.5, c = 1, the
  // identity.
  if (theta2 <= kSo3SeriesThreshold) {
    const double theta4 = theta2 * theta2;
    s = 0.5 - theta2 / 48.0 + theta4 / 3840.0;
    c = 1.0 - theta2 / 8.0 + theta4 / 384.0;
  } else {
    const double angle = std::sqrt(theta2);
    s = std::sin(0.5 * angle) / angle;
    c = std::cos(0.5 * angle);
  }
  Quat q(c, s * theta.x(), s * theta.y(), s * theta.z());
  // Example: 3π/2 about z gives c = −0.707 and z = 0.707; negated, that is −π/2 about z.
  if (c < 0.0) q.coeffs() = -q.coeffs();
  return q;
}

Vec3 so3_log(const Quat& q) noexcept {
  const Vec3 v = q.vec();
  const double n2 = v.squaredNorm();
  const double w = q.w();
  double f = 0.0;
  // Here n2 is sin²(θ/2), about θ²/4, so the series takes over at about 2e-6 rad, twice the angle
  // in so3_exp.
  if (n2 <= kSo3SeriesThreshold) {
    // 2·atan(n/w)/n = 2/w − (2/3)·n²/w³ + O(n⁴)
    f = 2.0 / w - (2.0 / 3.0) * n2 / (w * w * w);
  } else {
    const double n = std::sqrt(n2);
    f = 2.0 * std::atan2(n, w) / n;
  }
  return f * v;
}

Quat with_nonnegative_w(const Quat& q) noexcept {
  Quat out = q;
  // At w = 0 both q and −q pass unchanged, so so3_log returns opposite vectors for the same half
  // turn.
  if (out.w() < 0.0) out.coeffs() = -out.coeffs();
  return out;
}

Quat compose(const Quat& a, const Quat& b) noexcept { return with_nonnegative_w(a * b); }

Mat3 skew(const Vec3& a) noexcept {
  Mat3 m;
  m << 0.0, -a.z(), a.y(), a.z(), 0.0, -a.x(), -a.y(), a.x(), 0.0;
  return m;
}

std::array<double, 4> trace_rule_quaternion(const Mat3& m) noexcept {
  const double t = m(0, 0) + m(1, 1) + m(2, 2);
  double x = 0.0, y = 0.0, z = 0.0, w = 0.0;
  if (t > 0.0) {
    const double s = 2.0 * std::sqrt(t + 1.0);
    w = s / 4.0;
    x = (m(2, 1) - m(1, 2)) / s;
    y = (m(0, 2) - m(2, 0)) / s;
    z = (m(1, 0) - m(0, 1)) / s;
  } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    // A half turn about x, diag(1, −1, −1), has trace −1 and lands here: s = 4, x = 1, w = 0. The
    // pivot component is positive, so w may come out negative.
    const double s = 2.0 * std::sqrt(1.0 + m(0, 0) - m(1, 1) - m(2, 2));
    x = s / 4.0;
    y = (m(0, 1) + m(1, 0)) / s;
    z = (m(0, 2) + m(2, 0)) / s;
    w = (m(2, 1) - m(1, 2)) / s;
  } else if (m(1, 1) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(1, 1) - m(0, 0) - m(2, 2));
    y = s / 4.0;
    x = (m(0, 1) + m(1, 0)) / s;
    z = (m(1, 2) + m(2, 1)) / s;
    w = (m(0, 2) - m(2, 0)) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + m(2, 2) - m(0, 0) - m(1, 1));
    z = s / 4.0;
    x = (m(0, 2) + m(2, 0)) / s;
    y = (m(1, 2) + m(2, 1)) / s;
    w = (m(1, 0) - m(0, 1)) / s;
  }
  return {x, y, z, w};
}

std::array<double, 4> reported_quaternion(const Quat& q) noexcept {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!q.coeffs().allFinite()) return {nan, nan, nan, nan};
  // toRotationMatrix does not normalise; a norm slightly off one gives a matrix slightly off
  // orthogonal, which the projection corrects.
  const Mat3 m = q.toRotationMatrix();
  const platform::Result<Mat3> nearest = platform::nearest_rotation(m);
  // A unit quaternion always gives a full-rank matrix; the raw matrix is the
  // fallback for a degenerate one.
  return trace_rule_quaternion(nearest.ok() ? *nearest : m);
}

}  // namespace tavrine_reg
