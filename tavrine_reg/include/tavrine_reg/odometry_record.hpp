#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "brisel/messages.hpp"

namespace tavrine_reg {

/// What registration reports for one scan: the LiDAR pose in the world frame
/// with its covariance and the platform's velocities. The binding
/// re-expresses pose and velocities in the base_link frame.
struct OdometryRecord {
  std::vector<brisel::ScanPoint>
      points;                  ///< the full cloud when carried, else the registered points
  std::string frame_id;        ///< the scan's LiDAR frame id
  std::uint64_t scan_id = 0;   ///< the number the intake gave the scan
  std::int32_t stamp_sec = 0;  ///< the time of the pose: the scan's latest point time
  std::uint32_t stamp_nanosec = 0;
  std::array<double, 4> orientation{0.0, 0.0, 0.0, 1.0};  ///< x, y, z, w: LiDAR frame → world
  std::array<double, 3> position{};                       ///< LiDAR origin in the world, m
  std::array<double, 36> pose_covariance{};               ///< 6×6 row-major
  std::array<double, 3> linear_velocity{};                ///< IMU velocity, world frame, m/s
  /// Rate of the scan's last IMU sample with finite motion, as measured, rad/s.
  std::array<double, 3> angular_velocity{};
  std::array<double, 36> twist_covariance{};  ///< 6×6 row-major
};

}  // namespace tavrine_reg
