#include "platform/rotation.hpp"

#include <Eigen/SVD>

#include <limits>

namespace platform {

Mat3 quaternion_to_matrix(const Quat& q) { return q.normalized().toRotationMatrix(); }

Quat matrix_to_quaternion(const Mat3& R) {
  Quat q(R);
  q.normalize();
  if (q.w() < 0.0) q.coeffs() = -q.coeffs();
  return q;
}

Result<Mat3> nearest_rotation(const Mat3& M) {
  if (!M.allFinite()) return Error("matrix has a non-finite element");
  // Scaling changes neither U nor V and keeps the singular values from
  // overflowing for huge elements.
  const double scale = M.cwiseAbs().maxCoeff();
  if (scale == 0.0) return Error("matrix is rank-deficient");
  const Eigen::JacobiSVD<Mat3> svd(M / scale, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3d s = svd.singularValues();  // descending, non-negative
  const double tolerance = 3.0 * std::numeric_limits<double>::epsilon() * s(0);
  if (!(s(2) > tolerance)) return Error("matrix is rank-deficient");
  const Mat3& U = svd.matrixU();
  const Mat3& V = svd.matrixV();
  Eigen::Vector3d d(1.0, 1.0, 1.0);
  // Flipping the axis of the smallest singular value loses the least.
  if ((U * V.transpose()).determinant() < 0.0) d(2) = -1.0;
  return Mat3(U * d.asDiagonal() * V.transpose());
}

}  // namespace platform
