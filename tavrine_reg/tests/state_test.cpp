// Error state: SO(3) maps, boxplus and boxminus, read-outs.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "filter_test_support.hpp"
#include "iekf/readout.hpp"
#include "iekf/so3.hpp"
#include "iekf/state.hpp"

namespace tavrine_reg {
namespace {

using test::random_state;
using test::random_vec;

Quat angle_axis(double angle, const Vec3& axis) {
  return Quat(Eigen::AngleAxisd(angle, axis.normalized()));
}

// Catches a series branch that differs from sin and cos at its threshold, an
// angle above π that keeps a negative scalar part, and a wrong axis or
// half-angle.
TEST(So3, ExpMatchesAngleAxisOnBothBranches) {
  const double at = std::sqrt(kSo3SeriesThreshold);
  const std::vector<Vec3> cases = {
      Vec3::Zero(),
      Vec3(at, 0.0, 0.0),                 // θ² exactly at the threshold: series
      Vec3(at * (1.0 + 1e-9), 0.0, 0.0),  // just above: sin and cos
      Vec3(0.3, -0.2, 0.9),
      Vec3(0.0, 0.0, M_PI),
      Vec3(0.0, 4.0, 0.0),  // beyond π
      Vec3(-3.0, 2.0, 5.0),
  };
  for (const Vec3& theta : cases) {
    const Quat q = so3_exp(theta);
    EXPECT_GE(q.w(), 0.0) << theta.transpose();
    EXPECT_NEAR(q.norm(), 1.0, 1e-15);
    const double angle = theta.norm();
    const Mat3 expected =
        angle == 0.0 ? Mat3::Identity() : Mat3(Eigen::AngleAxisd(angle, theta / angle));
    EXPECT_LT((q.toRotationMatrix() - expected).cwiseAbs().maxCoeff(), 1e-15) << theta.transpose();
  }
  // Both branches meet at the threshold to double precision.
  const Quat below = so3_exp(Vec3(at, 0.0, 0.0));
  const Quat above = so3_exp(Vec3(at * (1.0 + 1e-9), 0.0, 0.0));
  EXPECT_NEAR(below.w(), above.w(), 1e-16);
  EXPECT_NEAR(below.x() / at, above.x() / (at * (1.0 + 1e-9)), 1e-16);
}

// Catches a logarithm that loses the angle near zero (series branch) or near
// π, or is not the inverse of Exp.
TEST(So3, LogInvertsExpBelowPi) {
  const std::vector<Vec3> cases = {
      Vec3(1e-9, -2e-9, 0.5e-9), Vec3(1e-6, 0.0, 0.0),        Vec3(0.1, 0.2, -0.3),
      Vec3(0.0, -2.0, 1.0),      Vec3(0.0, 0.0, M_PI - 1e-6),
  };
  for (const Vec3& theta : cases) {
    const Vec3 back = so3_log(so3_exp(theta));
    EXPECT_LT((back - theta).norm(), 1e-14 * std::max(1.0, theta.norm())) << theta.transpose();
  }
}

// Catches increments applied on the wrong side or to the wrong slots, and a
// boxminus that is not boxplus's inverse.
TEST(BoxOperators, BoxminusInvertsBoxplus) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    const NominalState y = random_state(rng);
    Vec24 d;
    for (int i = 0; i < kStateDim; i += 3) d.segment<3>(i) = random_vec(rng, 1.5);
    const NominalState x = boxplus(y, d);
    EXPECT_LT((boxminus(x, y) - d).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(boxminus(y, y), Vec24::Zero());
    // The increment lands on the right: R·Exp(δθ).
    const Quat expected = y.attitude * so3_exp(d.segment<3>(slot::kAttitude));
    EXPECT_LT((x.attitude.toRotationMatrix() - expected.toRotationMatrix()).norm(), 1e-14);
    EXPECT_LT((x.velocity - y.velocity - d.segment<3>(slot::kVelocity)).norm(), 1e-14);
    EXPECT_LT((x.gravity - y.gravity - d.segment<3>(slot::kGravity)).norm(), 1e-14);
  }
}

// Catches a zero increment that still flips or renormalises a stored
// quaternion, and a large rotation increment that leaves w negative.
TEST(BoxOperators, ZeroIncrementKeepsStateAndLargeOnesKeepWNonNegative) {
  std::mt19937_64 rng(12);
  const NominalState y = random_state(rng);
  const NominalState same = boxplus(y, Vec24::Zero());
  EXPECT_EQ(same.attitude.coeffs(), y.attitude.coeffs());
  EXPECT_EQ(same.extrinsic_rotation.coeffs(), y.extrinsic_rotation.coeffs());
  EXPECT_EQ(same.position, y.position);
  Vec24 big = Vec24::Zero();
  big.segment<3>(slot::kAttitude) = Vec3(0.0, 0.0, 5.0);
  big.segment<3>(slot::kExtrinsicRotation) = Vec3(4.0, -3.0, 0.0);
  const NominalState moved = boxplus(y, big);
  EXPECT_GE(moved.attitude.w(), 0.0);
  EXPECT_GE(moved.extrinsic_rotation.w(), 0.0);
}

// Catches a read-out that copies cross blocks, misses the fixed angular
// twist entries, or reports a quaternion in the wrong order or sign.
TEST(Readout, FreshFilterAndTraceRule) {
  Iekf filter(RigidTransform{}, 9.81);
  EXPECT_EQ(filter.state().gravity, Vec3(0.0, 0.0, -9.81));
  const std::array<double, 36> pose = extract_pose_covariance(filter);
  const std::array<double, 36> twist = extract_twist_covariance(filter);
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t c = 0; c < 6; ++c) {
      EXPECT_EQ(pose[6 * r + c], r == c ? 1.0 : 0.0);
      const double angular = (r >= 3 && c >= 3) ? 0.0001 : 0.0;
      EXPECT_EQ(twist[6 * r + c], r < 3 && r == c ? 1.0 : angular);
    }
  }
  const std::array<double, 4> identity{0.0, 0.0, 0.0, 1.0};
  EXPECT_EQ(state_snapshot(filter, Vec3::Zero()).orientation, identity);

  // A covariance with cross terms: only the diagonal blocks are reported.
  Mat24 P = Mat24::Identity();
  P(0, 3) = P(3, 0) = 0.5;
  P(12, 4) = P(4, 12) = 0.25;
  filter.set_covariance(P);
  EXPECT_EQ(extract_pose_covariance(filter)[3], 0.0);
  EXPECT_EQ(extract_twist_covariance(filter)[4], 0.0);

  struct Case {
    Quat stored;
    std::array<double, 4> reported;  // x, y, z, w
  };
  const std::vector<Case> cases = {
      {Quat(0.0, 1.0, 0.0, 0.0), {1.0, 0.0, 0.0, 0.0}},
      {Quat(0.6, 0.8, 0.0, 0.0), {0.8, 0.0, 0.0, 0.6}},
  };
  for (const Case& c : cases) {
    filter.state().attitude = c.stored;
    const std::array<double, 4> got = state_snapshot(filter, Vec3::Zero()).orientation;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.reported[i], 1e-15);
  }
  // Every pivot of the trace rule gives back the same rotation.
  const std::vector<Vec3> axes = {Vec3::UnitX(), Vec3::UnitY(), Vec3::UnitZ(), Vec3(1.0, 1.0, 1.0)};
  for (const Vec3& axis : axes) {
    for (double angle : {0.2, 2.5, M_PI}) {
      const Quat q = angle_axis(angle, axis);
      const std::array<double, 4> r = reported_quaternion(q);
      const Quat back(r[3], r[0], r[1], r[2]);
      EXPECT_NEAR(std::abs(back.dot(q)), 1.0, 1e-15) << axis.transpose() << " " << angle;
    }
  }
}

}  // namespace
}  // namespace tavrine_reg
