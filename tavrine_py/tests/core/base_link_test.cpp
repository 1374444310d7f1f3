#include "core/base_link.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tavrine_py {
namespace {

constexpr double kTol = 1e-12;  // a few roundings of unit-sized values

Eigen::Quaterniond about_z(double angle) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
}

template <std::size_t N>
void expect_near(const std::array<double, N>& got, const std::array<double, N>& want) {
  for (std::size_t i = 0; i < N; ++i) EXPECT_NEAR(got[i], want[i], kTol) << "component " << i;
}

// Catches the angular velocity turned by the transpose of the base_link
// rotation (the wrong way for any rotation that is not its own inverse) and a
// linear velocity turned differently from it.
TEST(BaseLink, VelocitiesTurnTheSameWayWithTheBaseLinkRotation) {
  tavrine_reg::OdometryRecord record;  // identity orientation
  record.linear_velocity = {1.0, 0.0, 0.0};
  record.angular_velocity = {1.0, 0.0, 0.0};
  BaseLinkTransforms transforms;
  transforms.q_b = about_z(std::numbers::pi / 2);
  const BaseLinkState out = to_base_link(record, transforms);
  expect_near(out.linear_velocity, {0.0, 1.0, 0.0});
  expect_near(out.angular_velocity, {0.0, 1.0, 0.0});
}

// Catches a LiDAR-to-IMU rotation applied forwards instead of transposed: the
// rate measured in IMU axes must come back into LiDAR axes first.
TEST(BaseLink, AngularVelocityLeavesTheImuAxes) {
  tavrine_reg::OdometryRecord record;
  record.angular_velocity = {0.0, 1.0, 0.0};
  BaseLinkTransforms transforms;
  transforms.q_il = about_z(std::numbers::pi / 2);  // LiDAR x is IMU y
  expect_near(to_base_link(record, transforms).angular_velocity, {1.0, 0.0, 0.0});
}

// Catches a wrong order in the pose composition: with the LiDAR at t_b in
// base_link and the record's LiDAR pose (a, p), the base_link origin lies at
// p − R(a)·R(q_b)ᵀ·t_b and its attitude is a ⊗ conj(q_b); the linear velocity
// is expressed in the record's own axes before the base_link rotation.
TEST(BaseLink, PoseAndVelocityOfARotatedRecord) {
  tavrine_reg::OdometryRecord record;
  const Eigen::Quaterniond a = about_z(std::numbers::pi / 2);
  record.orientation = {a.x(), a.y(), a.z(), a.w()};
  record.position = {10.0, 20.0, 30.0};
  record.linear_velocity = {0.0, 2.0, 0.0};  // world y = record x
  BaseLinkTransforms transforms;
  transforms.q_b = about_z(-std::numbers::pi / 2);
  transforms.t_b = Eigen::Vector3d(1.0, 0.0, 0.0);
  const BaseLinkState out = to_base_link(record, transforms);
  // R(q_b)ᵀ·t_b = (0, 1, 0); R(a)·(0, 1, 0) = (−1, 0, 0).
  expect_near(out.position, {11.0, 20.0, 30.0});
  expect_near(out.orientation,
              {std::cos(std::numbers::pi / 2), 0.0, 0.0, std::sin(std::numbers::pi / 2)});
  // R(a)ᵀ·v = (2, 0, 0); R(q_b)·(2, 0, 0) = (0, −2, 0).
  expect_near(out.linear_velocity, {0.0, -2.0, 0.0});
}

// Catches a singular configured extrinsic bringing NaN into every result.
TEST(BaseLink, RotationWithoutNearestRotationIsTheIdentity) {
  const Eigen::Quaterniond q = lidar_to_imu_rotation(Eigen::Matrix3d::Zero());
  EXPECT_EQ(q.coeffs(), Eigen::Quaterniond::Identity().coeffs());
  const Eigen::Quaterniond z = lidar_to_imu_rotation(about_z(0.3).toRotationMatrix());
  EXPECT_NEAR(std::abs(z.dot(about_z(0.3))), 1.0, kTol);
}

}  // namespace
}  // namespace tavrine_py
