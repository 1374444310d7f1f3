/*
 * Re-expresses an odometry record as the state of the base link, using the fixed rotations and
 * offset in the transforms. Pose is composed with the inverse of the (q_b, t_b) transform, and
 * both velocities are rotated into base axes. A separate helper turns a configured matrix into a
 * usable quaternion.
 */
#include "base_link.hpp"

#include "platform/rotation.hpp"

namespace tavrine_py {

// Projects the matrix to the nearest rotation first, and falls back to identity if that fails.
Eigen::Quaterniond lidar_to_imu_rotation(const Eigen::Matrix3d& configured) {
  const platform::Result<Eigen::Matrix3d> rotation = platform::nearest_rotation(configured);
  if (!rotation.ok()) return Eigen::Quaterniond::Identity();
  return platform::matrix_to_quaternion(*rotation);
}

BaseLinkState to_base_link(const tavrine_reg::OdometryRecord& record,
                           const BaseLinkTransforms& transforms) {
  // The record stores its quaternion as x, y, z, w.
  const Eigen::Quaterniond a(record.orientation[3], record.orientation[0], record.orientation[1],
                             record.orientation[2]);
  const Eigen::Matrix3d R_a = platform::quaternion_to_matrix(a);
  const Eigen::Matrix3d R_b = platform::quaternion_to_matrix(transforms.q_b);
  const Eigen::Matrix3d R_il = platform::quaternion_to_matrix(transforms.q_il);
  const Eigen::Vector3d p(record.position[0], record.position[1], record.position[2]);
  const Eigen::Vector3d v(record.linear_velocity[0], record.linear_velocity[1],
                          record.linear_velocity[2]);
  const Eigen::Vector3d omega_imu(record.angular_velocity[0], record.angular_velocity[1],
                                  record.angular_velocity[2]);

  // The conjugate is the inverse only for a unit q_b.
  const Eigen::Quaterniond q = a * transforms.q_b.conjugate();
  // With identity rotations, p = (5, 0, 0) and t_b = (1, 0, 0) give (4, 0, 0).
  const Eigen::Vector3d position = p - R_a * (R_b.transpose() * transforms.t_b);
  const Eigen::Vector3d v_base = R_b * (R_a.transpose() * v);
  const Eigen::Vector3d omega_base = R_b * (R_il.transpose() * omega_imu);

  BaseLinkState out;
  // The output order is w first, unlike the record's.
  out.orientation = {q.w(), q.x(), q.y(), q.z()};
  out.position = {position.x(), position.y(), position.z()};
  out.linear_velocity = {v_base.x(), v_base.y(), v_base.z()};
  out.angular_velocity = {omega_base.x(), omega_base.y(), omega_base.z()};
  return out;
}

}  // namespace tavrine_py
