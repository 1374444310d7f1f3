#pragma once

// Re-expression of an odometry record for the base_link frame configured
// under output.base_link.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>

#include "tavrine_reg/odometry_record.hpp"

namespace tavrine_py {

/// Pose and velocities of the base_link frame for one record.
struct BaseLinkState {
  std::array<double, 4> orientation{};       ///< w, x, y, z: base_link → world
  std::array<double, 3> position{};          ///< base_link origin in the world, m
  std::array<double, 3> linear_velocity{};   ///< base_link axes, m/s
  std::array<double, 3> angular_velocity{};  ///< base_link axes, rad/s
};

/// The fixed transforms the conversion needs.
struct BaseLinkTransforms {
  /// R(q_b), t_b map LiDAR coordinates to base_link coordinates.
  Eigen::Quaterniond q_b = Eigen::Quaterniond::Identity();
  Eigen::Vector3d t_b = Eigen::Vector3d::Zero();
  /// LiDAR-to-IMU rotation; only the angular velocity (in IMU axes) uses it.
  Eigen::Quaterniond q_il = Eigen::Quaterniond::Identity();
};

/// The LiDAR-to-IMU rotation as a unit quaternion: the nearest rotation to
/// the configured matrix (a proper rotation gives itself). A matrix without
/// a nearest rotation (rank-deficient or not finite) gives the identity.
Eigen::Quaterniond lidar_to_imu_rotation(const Eigen::Matrix3d& configured);

/// With a the record's orientation, p its position, v its linear and ω its
/// angular velocity:
///   orientation      = a ⊗ conj(q_b)
///   position         = p − R(a)·R(q_b)ᵀ·t_b
///   linear_velocity  = R(q_b)·R(a)ᵀ·v
///   angular_velocity = R(q_b)·R(q_il)ᵀ·ω
/// ω is measured in IMU axes: R(q_il)ᵀ turns it into LiDAR axes and R(q_b)
/// into base_link axes, the same way the linear velocity is turned.
BaseLinkState to_base_link(const tavrine_reg::OdometryRecord& record,
                           const BaseLinkTransforms& transforms);

}  // namespace tavrine_py
