#pragma once

// The settings written as words in the configuration, and their parsers.
// Words are matched after lower-casing the whole text; nothing is trimmed.

#include <Eigen/Core>

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"

namespace tavrine_core {

/// The LiDAR vendor: selects the point type of incoming clouds and the meaning
/// of their per-point time field.
enum class LidarVendor : std::uint8_t {
  Velodyne = 0,
  Livox = 1,
  LivoxMid360 = 2,
  Ouster = 3,
  Robosense = 4,
  Hesai = 5,
  Blickfeld = 6,
  SickMultiScan = 7,
  NoTimestamp = 8,
};

/// Reliability of a topic; stored, read by nothing.
enum class Qos : std::uint8_t { Reliable = 0, BestEffort = 1, SystemDefault = 2 };

/// What the AHRS filter rewrites in each IMU sample.
enum class MadgwickSetting : std::uint8_t {
  CreateOrientationOnly = 0,                   ///< the orientation is replaced
  FilterAccelerationOnly = 1,                  ///< the linear acceleration is replaced
  FilterAccelerationAndCreateOrientation = 2,  ///< both are replaced
  Disable = 3,                                 ///< no AHRS step
};

/// Where downsampling runs; stored, read by nothing.
enum class PreprocessingBackend : std::uint8_t { Cpu = 0, Backend = 1 };

/// Vehicle model of the kinematic constraints and wheel-odometry updates.
struct KinematicModel {
  enum class Tag : std::uint8_t { Full3D = 0, Differential = 1, Holonomic2D = 2, Ackermann = 3 };

  Tag tag = Tag::Full3D;
  /// Ackermann only (zero otherwise): offset from the IMU to the centre of the
  /// rear axle, in the IMU frame, metres.
  Eigen::Vector3d imu_to_rear_axle = Eigen::Vector3d::Zero();

  friend bool operator==(const KinematicModel&, const KinematicModel&) = default;
};

/// velodyne, livox, livoxmid360, ouster, robosense, hesai, blickfeld,
/// sickmultiscan; notimestamp, no_timestamp, genericnotimestamp,
/// generic_no_timestamp. Error: "Unknown Lidar vendor.".
platform::Result<LidarVendor> parse_lidar_vendor(std::string_view text);

/// reliable, besteffort, systemdefault. Error: "Unknown reliability setting.".
platform::Result<Qos> parse_qos(std::string_view text);

/// createorientationonly, filteraccelerationonly,
/// filteraccelerationandcreateorientation, disable.
/// Error: "Unknown AHRS filtering method: {text}".
platform::Result<MadgwickSetting> parse_ahrs_method(std::string_view text);

/// cpu, backend. Error: "Unknown preprocessing backend: {text}. Expected
/// 'Backend' or 'Cpu'.".
platform::Result<PreprocessingBackend> parse_preprocessing_backend(std::string_view text);

struct ScopePair;

/// full3d; differential, differentialdrive, wheeled2d; holonomic, holonomic2d;
/// ackermann. For ackermann, `ackermann_tables` (the user and default scopes
/// narrowed to wheel.ackermann; required then, ignored otherwise) supplies
/// `imu_to_rear_axle`. Error: "Unknown kinematic model: {text}", or the
/// lookup and shape errors of the offset.
platform::Result<KinematicModel> parse_kinematic_model(std::string_view text,
                                                       ScopePair* ackermann_tables);

}  // namespace tavrine_core
