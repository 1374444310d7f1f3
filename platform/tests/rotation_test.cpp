#include "platform/rotation.hpp"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

Mat3 axis_angle(double angle, Eigen::Vector3d axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

void expect_proper_rotation(const Mat3& R) {
  EXPECT_LT((R.transpose() * R - Mat3::Identity()).norm(), 1e-14);
  EXPECT_NEAR(R.determinant(), 1.0, 1e-14);
}

// Catches a transposed convention: 90 degrees about z must carry x onto y.
TEST(Rotation, QuaternionToMatrixTurnsTheRightWay) {
  const Quat q(Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitZ()));
  const Eigen::Vector3d y = quaternion_to_matrix(q) * Eigen::Vector3d::UnitX();
  EXPECT_LT((y - Eigen::Vector3d::UnitY()).norm(), 1e-15);
  // A non-unit quaternion still gives a rotation.
  expect_proper_rotation(quaternion_to_matrix(Quat(2.0, 0.0, 0.0, 2.0)));
}

// Catches a lost sign or axis in the conversion, including the half-turns
// where w is zero and Shepperd's method must pick another pivot.
TEST(Rotation, MatrixQuaternionRoundTrip) {
  const std::vector<Mat3> cases = {
      Mat3::Identity(),
      Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal().toDenseMatrix(),
      Eigen::Vector3d(-1.0, -1.0, 1.0).asDiagonal().toDenseMatrix(),
      axis_angle(M_PI, {1.0, 1.0, 0.0}),
      axis_angle(0.3, {0.2, -0.5, 0.9}),
      axis_angle(-2.9, {-1.0, 0.1, 0.4}),
  };
  for (const Mat3& R : cases) {
    const Quat q = matrix_to_quaternion(R);
    EXPECT_NEAR(q.norm(), 1.0, 1e-15);
    EXPECT_GE(q.w(), 0.0);
    EXPECT_LT((quaternion_to_matrix(q) - R).norm(), 1e-14) << R;
  }
}

// Catches an extraction that drifts away from an exact rotation, or turns a
// half-turn (a sensor mounted upside down) into the identity.
TEST(NearestRotation, KeepsProperRotations) {
  const std::vector<Mat3> cases = {
      Mat3::Identity(),
      Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal().toDenseMatrix(),
      Eigen::Vector3d(-1.0, 1.0, -1.0).asDiagonal().toDenseMatrix(),
      axis_angle(M_PI, {0.3, -0.4, 0.5}),
      axis_angle(1e-9, {0.0, 0.0, 1.0}),
      axis_angle(2.0, {1.0, 2.0, 3.0}),
  };
  for (const Mat3& R : cases) {
    const Result<Mat3> nearest = nearest_rotation(R);
    ASSERT_TRUE(nearest.ok()) << R;
    EXPECT_LT((*nearest - R).cwiseAbs().maxCoeff(), 1e-12) << R;
    // Scale does not change the nearest rotation, even near overflow.
    const Result<Mat3> huge = nearest_rotation(1e300 * R);
    ASSERT_TRUE(huge.ok());
    EXPECT_LT((*huge - R).cwiseAbs().maxCoeff(), 1e-12) << R;
  }
}

// Catches a result that is orthogonal but not the nearest one: the polar
// factor R of M leaves R^T M symmetric positive definite; and catches a
// missing determinant fix for matrices that include a reflection.
TEST(NearestRotation, IsThePolarFactorWithPositiveDeterminant) {
  Mat3 noise;
  noise << 0.01, -0.02, 0.005, 0.015, -0.01, 0.02, -0.005, 0.01, 0.01;
  const Mat3 M = axis_angle(0.7, {1.0, -1.0, 2.0}) + noise;
  const Result<Mat3> R = nearest_rotation(M);
  ASSERT_TRUE(R.ok());
  expect_proper_rotation(*R);
  const Mat3 P = R->transpose() * M;
  EXPECT_LT((P - P.transpose()).norm(), 1e-14);
  EXPECT_GT(Eigen::SelfAdjointEigenSolver<Mat3>(P).eigenvalues().minCoeff(), 0.0);

  // diag(2, 1, -0.5): the reflection sits on the smallest singular value, so
  // flipping that axis gives the identity.
  const Result<Mat3> flipped = nearest_rotation(Eigen::Vector3d(2.0, 1.0, -0.5).asDiagonal());
  ASSERT_TRUE(flipped.ok());
  EXPECT_LT((*flipped - Mat3::Identity()).norm(), 1e-14);
}

// Catches a hang or a NaN result on matrices with no well-defined nearest
// rotation.
TEST(NearestRotation, RefusesDegenerateMatrices) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Mat3 rank_one;
  rank_one << 1.0, 2.0, 3.0, 2.0, 4.0, 6.0, -1.0, -2.0, -3.0;
  struct Case {
    Mat3 matrix;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Mat3::Zero(), "matrix is rank-deficient"},
      {rank_one, "matrix is rank-deficient"},
      {Eigen::Vector3d(1.0, 1.0, 0.0).asDiagonal(), "matrix is rank-deficient"},
      {Mat3::Identity() * inf, "matrix has a non-finite element"},
      {Eigen::Vector3d(1.0, nan, 1.0).asDiagonal(), "matrix has a non-finite element"},
  };
  for (const Case& c : cases) {
    const Result<Mat3> R = nearest_rotation(c.matrix);
    ASSERT_FALSE(R.ok()) << c.matrix;
    EXPECT_EQ(R.error().message(), c.message);
  }
}

}  // namespace
}  // namespace platform
