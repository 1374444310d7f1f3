#pragma once

// Rotation helpers shared by the settings loader, the registration filter and
// the binding: conversion between unit quaternions and rotation matrices, and
// the nearest proper rotation to an arbitrary 3x3 matrix.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "platform/error.hpp"

namespace platform {

using Mat3 = Eigen::Matrix3d;
using Quat = Eigen::Quaterniond;

/// Rotation matrix of a quaternion. The quaternion is normalised first, so a
/// non-unit input still gives an orthonormal matrix; the zero quaternion gives
/// a matrix of NaN.
Mat3 quaternion_to_matrix(const Quat& q);

/// Unit quaternion of a rotation matrix, with w >= 0 (q and -q are the same
/// rotation; the sign is fixed so that equal rotations give equal quaternions).
/// Precondition: `R` is orthonormal with determinant +1 (use nearest_rotation
/// for anything else).
Quat matrix_to_quaternion(const Mat3& R);

/// The proper rotation nearest to `M` in the Frobenius norm: the orthogonal
/// polar factor of M with its sign fixed to determinant +1,
///   M = U S V^T,  R = U diag(1, 1, det(U V^T)) V^T.
/// Exact for a rotation matrix (to rounding), keeps half-turns such as
/// diag(1, -1, -1), and always terminates. Fails when M has a non-finite
/// element or is rank-deficient (its smallest singular value is at most
/// 3 * machine epsilon times the largest), where the nearest rotation is not
/// well defined.
Result<Mat3> nearest_rotation(const Mat3& M);

}  // namespace platform
