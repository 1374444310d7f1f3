#include <array>
#include <bit>
#include <cmath>

#include "gaussian_ops.hpp"
#include "orvik/local_map.hpp"

namespace orvik {
namespace {

struct CellOffset {
  std::int32_t dx, dy, dz;
};

// Query cell, 6 face, 12 edge, then 8 corner neighbours; each neighbour mode
// pools a prefix of this list, always in this order.
constexpr std::array<CellOffset, 27> kOffsets{{
    {0, 0, 0},   {-1, 0, 0}, {1, 0, 0},   {0, 1, 0},   {0, -1, 0},  {0, 0, -1},   {0, 0, 1},
    {1, 1, 0},   {-1, 1, 0}, {1, -1, 0},  {-1, -1, 0}, {1, 0, 1},   {-1, 0, 1},   {1, 0, -1},
    {-1, 0, -1}, {0, 1, 1},  {0, -1, 1},  {0, 1, -1},  {0, -1, -1}, {1, 1, 1},    {-1, 1, 1},
    {1, -1, 1},  {1, 1, -1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}, {-1, -1, -1},
}};
constexpr std::array<std::size_t, 4> kCellsPerMode{1, 7, 19, 27};

// The key is linear in the indices modulo 2^32, so the key of a neighbour
// is the query cell's key plus the key of the offset, in wrapping
// arithmetic: cell_key(ix + dx, …) = cell_key(ix, …) + cell_key(dx, …).
constexpr std::array<std::uint32_t, 27> kOffsetKeys = [] {
  std::array<std::uint32_t, 27> keys{};
  for (std::size_t c = 0; c < kOffsets.size(); ++c) {
    keys[c] = static_cast<std::uint32_t>(cell_key(kOffsets[c].dx, kOffsets[c].dy, kOffsets[c].dz));
  }
  return keys;
}();

/// Key of IEEE 754 totalOrder (−NaN < −inf < … < −0 < +0 < … < +inf < +NaN)
/// as a signed integer.
std::int32_t total_order_key(float f) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

Vec3f cross(const Vec3f& a, const Vec3f& b) noexcept {
  return {a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(),
          a.x() * b.y() - a.y() * b.x()};
}

float squared_norm(const Vec3f& v) noexcept {
  return v.x() * v.x() + v.y() * v.y() + v.z() * v.z();
}

}  // namespace

PlaneFit LocalMap::plane_query(const Vec3f& p) const noexcept {
  const std::int32_t ix = cell_index(p.x() * inv_resolution_);
  const std::int32_t iy = cell_index(p.y() * inv_resolution_);
  const std::int32_t iz = cell_index(p.z() * inv_resolution_);
  const std::size_t cells = kCellsPerMode[static_cast<std::size_t>(neighbour_mode_)];

  // Three passes so that the memory loads of all cells overlap: keys (and a
  // hint for their buckets), slots (and a hint for their voxels), then the
  // pooling in table order.
  const auto base = static_cast<std::uint32_t>(cell_key(ix, iy, iz));
  std::array<std::int32_t, 27> keys;
  for (std::size_t c = 0; c < cells; ++c) {
    keys[c] = static_cast<std::int32_t>(base + kOffsetKeys[c]);
    key_index_.prefetch(keys[c]);
  }
  std::array<std::uint32_t, 27> found;
  for (std::size_t c = 0; c < cells; ++c) {
    found[c] = key_index_.find(keys[c]);
    if (found[c] != KeyIndex::kNone) __builtin_prefetch(&slots_[found[c]]);
  }
  Distribution pooled;
  for (std::size_t c = 0; c < cells; ++c) {
    if (found[c] == KeyIndex::kNone) continue;
    const Voxel& voxel = slots_[found[c]];
    if (voxel.occupied) ops::merge(pooled, voxel.distribution);
  }
  if (pooled.count < 3) return {};

  const std::array<float, 3> lambda = ops::eigenvalues(pooled.covariance);
  float lmin = lambda[0], lmax = lambda[0];
  for (float l : {lambda[1], lambda[2]}) {
    if (total_order_key(l) < total_order_key(lmin)) lmin = l;
    if (total_order_key(l) > total_order_key(lmax)) lmax = l;
  }
  if (std::isnan(lmin) || std::isnan(lmax) || lmax < 1e-9f || lmin / lmax > 0.5f) return {};

  const SymMat3f& m = pooled.covariance;
  const Vec3f r0(m.xx - lmin, m.xy, m.xz);
  const Vec3f r1(m.xy, m.yy - lmin, m.yz);
  const Vec3f r2(m.xz, m.yz, m.zz - lmin);
  const Vec3f a = cross(r1, r2), b = cross(r2, r0), c = cross(r0, r1);
  const float a2 = squared_norm(a), b2 = squared_norm(b), c2 = squared_norm(c);
  const Vec3f& v = (c2 > a2 && c2 > b2) ? c : (a2 > b2 ? a : b);
  const float len = std::sqrt(squared_norm(v));
  // An infinite length (squares past single precision, from coordinates so
  // large that the covariance is not even positive semi-definite) would make
  // the normal zero: no plane then, as for a length too small to divide by.
  if (!(len > 1e-12f) || !std::isfinite(len)) return {};

  PlaneFit fit;
  fit.normal = Vec3f(v.x() / len, v.y() / len, v.z() / len);
  const Vec3f& mean = pooled.mean;
  fit.d = -((fit.normal.x() * mean.x() + fit.normal.y() * mean.y()) + fit.normal.z() * mean.z());
  // Only reachable through overflow at absurd coordinates; never hand out a
  // plane that is not a plane.
  fit.found = fit.normal.allFinite() && std::isfinite(fit.d);
  return fit;
}

}  // namespace orvik
