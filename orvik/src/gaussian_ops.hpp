#pragma once

// Inline bodies of the Gaussian arithmetic, shared by the public functions
// and the plane query, which runs them for every scan point. Single
// precision throughout; the order of every operation is fixed, so results
// are bit-identical wherever they are computed.

#include <cmath>
#include <cstdint>
#include <limits>

#include "orvik/distribution.hpp"

namespace orvik::ops {

inline std::uint64_t saturating_count(float n) noexcept {
  if (!(n > 0.0f)) return 0;  // also NaN
  // 2^64 is exact in single precision; every float below it fits.
  if (n >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

inline void merge(Distribution& acc, const Distribution& other) noexcept {
  if (other.count == 0) return;
  if (acc.count == 0) {
    acc.count = other.count;
    acc.mean = other.mean;
    acc.covariance = other.covariance;
    return;
  }
  const float na = static_cast<float>(acc.count);
  const float nb = static_cast<float>(other.count);
  const float n = na + nb;
  const float dx = acc.mean.x() - other.mean.x();
  const float dy = acc.mean.y() - other.mean.y();
  const float dz = acc.mean.z() - other.mean.z();
  acc.mean.x() = (na * acc.mean.x() + nb * other.mean.x()) / n;
  acc.mean.y() = (na * acc.mean.y() + nb * other.mean.y()) / n;
  acc.mean.z() = (na * acc.mean.z() + nb * other.mean.z()) / n;
  const float f = na * nb / n;
  SymMat3f& a = acc.covariance;
  const SymMat3f& b = other.covariance;
  a.xx = (na * a.xx + nb * b.xx + f * (dx * dx)) / n;
  a.xy = (na * a.xy + nb * b.xy + f * (dx * dy)) / n;
  a.xz = (na * a.xz + nb * b.xz + f * (dx * dz)) / n;
  a.yy = (na * a.yy + nb * b.yy + f * (dy * dy)) / n;
  a.yz = (na * a.yz + nb * b.yz + f * (dy * dz)) / n;
  a.zz = (na * a.zz + nb * b.zz + f * (dz * dz)) / n;
  acc.count = saturating_count(n);
}

inline std::array<float, 3> eigenvalues(const SymMat3f& a) noexcept {
  const float t = a.xx + a.yy + a.zz;
  const float m = a.xx * a.yy + a.xx * a.zz + a.yy * a.zz - a.xy * a.xy - a.xz * a.xz - a.yz * a.yz;
  const float p = (3.0f * m - t * t) / 3.0f;
  // p = −(1/6)·Σ over the pairs of (λi − λj)²: zero exactly when all three
  // eigenvalues are equal. The test is relative to the matrix's own scale,
  // (T/3)², so that only an isotropic matrix takes the φ = 0 branch, whether
  // its entries are 1 m² or 1 mm²; a zero matrix takes it too (0 ≤ 0).
  const float mean_eigenvalue = t / 3.0f;
  float phi = 0.0f;
  if (!(std::fabs(p) <= 1e-6f * (mean_eigenvalue * mean_eigenvalue))) {
    const float det = a.xx * (a.yy * a.zz - a.yz * a.yz) - a.xy * (a.xy * a.zz - a.yz * a.xz) +
                      a.xz * (a.xy * a.yz - a.yy * a.xz);
    float c = ((-27.0f * det + (9.0f * t * m - 2.0f * (t * t * t))) / -27.0f) * 0.5f /
              std::sqrt(p * p * p / -27.0f);
    // NaN passes the clamp unchanged and makes every eigenvalue NaN.
    if (c < -1.0f) c = -1.0f;
    if (c > 1.0f) c = 1.0f;
    phi = std::acos(c);
  }
  const float k = 2.0f * std::sqrt(p / -3.0f);
  return {k * std::cos(phi / 3.0f) + mean_eigenvalue,
          k * std::cos((6.2831855f + phi) / 3.0f) + mean_eigenvalue,
          k * std::cos((phi + 12.566371f) / 3.0f) + mean_eigenvalue};
}

}  // namespace orvik::ops
