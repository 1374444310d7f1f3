#pragma once

// One voxel's Gaussian and the single-precision arithmetic on it: the gated
// blend of a scan's Gaussian into a voxel, the count-weighted pooling of
// neighbours for plane fits, and closed-form eigenvalues.

#include <Eigen/Core>

#include <array>
#include <cstdint>

namespace orvik {

using Vec3f = Eigen::Vector3f;
using Mat3f = Eigen::Matrix3f;

/// A symmetric 3×3 matrix stored as its six distinct entries.
struct SymMat3f {
  float xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;

  static SymMat3f from_matrix(const Mat3f& m) {
    return {m(0, 0), m(0, 1), m(0, 2), m(1, 1), m(1, 2), m(2, 2)};
  }
  Mat3f to_matrix() const {
    Mat3f m;
    m << xx, xy, xz, xy, yy, yz, xz, yz, zz;
    return m;
  }
  bool all_finite() const noexcept;
};

/// The Gaussian of the points that fell into one voxel.
struct Distribution {
  /// Number of points summarised; at least 1 in every voxel that holds points.
  std::uint64_t count = 0;
  /// Scan number of the last scan that inserted into or hit the voxel.
  std::uint64_t last_stamp = 0;
  /// Mean, metres, world frame.
  Vec3f mean = Vec3f::Zero();
  /// Population covariance (outer products of deviations divided by count), m².
  SymMat3f covariance;
};

/// Blends the scan Gaussian `incoming` into the voxel Gaussian `voxel` with a
/// weight r = exp(−m² / (2·sensitivity / w)) that falls with the squared
/// Mahalanobis distance m² of the two means in the voxel's covariance (plus
/// 1e-6·I; the Euclidean distance when that has no Cholesky factor), where
/// w = max(ln count, 1). Every hit refreshes `last_stamp` to `stamp`; an
/// empty voxel takes `incoming` whole; r < 1e-5 keeps the voxel as it was.
/// The voxel also keeps its Gaussian when r or any blended value is not
/// finite, so no NaN or infinity ever enters through a blend.
void update_distribution(Distribution& voxel, const Distribution& incoming, std::uint64_t stamp,
                         float sensitivity) noexcept;

/// Pools `other` into `acc` with the point counts as weights (the moments of
/// the union of both point sets). The count is carried in single precision
/// and converted back with saturation, so it is exact below 2^24.
void merge_distribution(Distribution& acc, const Distribution& other) noexcept;

/// Eigenvalues of a symmetric matrix from the trigonometric solution of its
/// characteristic cubic, unsorted (λ0 is the largest when all are real and
/// finite). All three are NaN when rounding leaves the cubic without a
/// real trigonometric solution.
std::array<float, 3> symmetric_eigenvalues(const SymMat3f& a) noexcept;

/// Single-precision count to unsigned 64-bit, saturating; NaN and negatives
/// give 0.
std::uint64_t saturating_count(float n) noexcept;

}  // namespace orvik
