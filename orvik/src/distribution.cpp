#include "orvik/distribution.hpp"

#include <algorithm>
#include <cmath>

#include "gaussian_ops.hpp"

namespace orvik {
namespace {

/// Smallest pivot a Cholesky factor accepts: anything not greater than 0
/// (and NaN) fails the factorisation.
bool positive(float pivot) noexcept { return pivot > 0.0f; }

/// m² = Δᵀ·S⁻¹·Δ with S = cov + 1e-6·I, by Cholesky S = L·Lᵀ, forward and
/// back substitution; Δ·Δ when S has no factor.
float squared_distance(const SymMat3f& cov, const Vec3f& delta) noexcept {
  constexpr float kRegularisation = 1e-6f;
  const float s00 = cov.xx + kRegularisation;
  const float s11 = cov.yy + kRegularisation;
  const float s22 = cov.zz + kRegularisation;
  const float euclidean = delta.x() * delta.x() + delta.y() * delta.y() + delta.z() * delta.z();

  if (!positive(s00)) return euclidean;
  const float l00 = std::sqrt(s00);
  const float l10 = cov.xy / l00;
  const float l20 = cov.xz / l00;
  const float d1 = s11 - l10 * l10;
  if (!positive(d1)) return euclidean;
  const float l11 = std::sqrt(d1);
  const float l21 = (cov.yz - l20 * l10) / l11;
  const float d2 = s22 - l20 * l20 - l21 * l21;
  if (!positive(d2)) return euclidean;
  const float l22 = std::sqrt(d2);

  // L·y = Δ
  const float y0 = delta.x() / l00;
  const float y1 = (delta.y() - l10 * y0) / l11;
  const float y2 = (delta.z() - l20 * y0 - l21 * y1) / l22;
  // Lᵀ·x = y
  const float x2 = y2 / l22;
  const float x1 = (y1 - l21 * x2) / l11;
  const float x0 = (y0 - l10 * x1 - l20 * x2) / l00;
  return x0 * delta.x() + x1 * delta.y() + x2 * delta.z();
}

}  // namespace

bool SymMat3f::all_finite() const noexcept {
  return std::isfinite(xx) && std::isfinite(xy) && std::isfinite(xz) && std::isfinite(yy) &&
         std::isfinite(yz) && std::isfinite(zz);
}

void update_distribution(Distribution& voxel, const Distribution& incoming, std::uint64_t stamp,
                         float sensitivity) noexcept {
  if (incoming.count == 0) return;
  voxel.last_stamp = stamp;
  if (voxel.count == 0) {
    voxel.count = incoming.count;
    voxel.mean = incoming.mean;
    voxel.covariance = incoming.covariance;
    return;
  }
  const Vec3f delta = voxel.mean - incoming.mean;
  const float m2 = squared_distance(voxel.covariance, delta);
  // w = max(ln n, 1); ln n < 1 for n ≤ 2, so no logarithm is needed there.
  const float w =
      voxel.count <= 2 ? 1.0f : std::max(std::log(static_cast<float>(voxel.count)), 1.0f);
  const float exponent = -m2 / (2.0f * sensitivity / w);
  // exp(−12) < 1e-5: such a weight is gated off without computing it; so is
  // a NaN one.
  if (!(exponent >= -12.0f)) return;
  const float r = std::exp(exponent);
  if (!(r >= 1e-5f) || !std::isfinite(r)) return;

  const float q = 1.0f - r;
  const Vec3f mean = q * voxel.mean + r * incoming.mean;
  const float rq = r * q;
  const SymMat3f& a = voxel.covariance;
  const SymMat3f& b = incoming.covariance;
  const float dx = delta.x(), dy = delta.y(), dz = delta.z();
  const SymMat3f cov{q * a.xx + r * b.xx + rq * (dx * dx), q * a.xy + r * b.xy + rq * (dx * dy),
                     q * a.xz + r * b.xz + rq * (dx * dz), q * a.yy + r * b.yy + rq * (dy * dy),
                     q * a.yz + r * b.yz + rq * (dy * dz), q * a.zz + r * b.zz + rq * (dz * dz)};
  if (!mean.allFinite() || !cov.all_finite()) return;
  voxel.mean = mean;
  voxel.covariance = cov;
  voxel.count += incoming.count;
}

void merge_distribution(Distribution& acc, const Distribution& other) noexcept {
  ops::merge(acc, other);
}

std::array<float, 3> symmetric_eigenvalues(const SymMat3f& a) noexcept {
  return ops::eigenvalues(a);
}

std::uint64_t saturating_count(float n) noexcept { return ops::saturating_count(n); }

}  // namespace orvik
