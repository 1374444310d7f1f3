#pragma once

#include <array>

namespace tavrine_reg {

/// A plain copy of the filter's estimate, handed out of the registration
/// state's lock. World frame, metres, seconds, radians.
struct StateSnapshot {
  std::array<double, 4> orientation{0.0, 0.0, 0.0, 1.0};  ///< x, y, z, w: IMU → world
  std::array<double, 3> position{};                       ///< IMU origin, m
  std::array<double, 3> velocity{};                       ///< m/s, world frame
  /// Bias-corrected rate of the last IMU sample processed, IMU frame, rad/s.
  std::array<double, 3> angular_velocity{};
  std::array<double, 4> extrinsic_rotation{0.0, 0.0, 0.0, 1.0};  ///< x, y, z, w: LiDAR → IMU
  std::array<double, 3> extrinsic_translation{};                 ///< LiDAR origin, IMU frame, m
  std::array<double, 3> accelerometer_bias{};                    ///< m/s²
  std::array<double, 3> gyroscope_bias{};                        ///< rad/s
};

}  // namespace tavrine_reg
