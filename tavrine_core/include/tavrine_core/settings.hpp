#pragma once

// The engine's configuration in typed and validated form: lengths in metres,
// times in seconds, angles in radians. Loaded once per Handle from the user's
// table and the embedded default table; never changed afterwards except for
// the vendor override that the Handle applies.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "selvarin/selvarin.hpp"
#include "tavrine_core/setting_enums.hpp"

namespace tavrine_core {

/// The point filter's parameters (preprocessing.filter.*). Single precision,
/// metres and radians.
struct FilterConfig {
  /// polygon_2d.coords: vertices (x, y) in order; unset when the list is empty.
  std::optional<std::vector<Eigen::Vector2f>> polygon;
  /// horizontal_fov.forward: the axis from which bearings are measured.
  Eigen::Vector2f fov_forward = Eigen::Vector2f(1.0f, 0.0f);
  /// bounding_box.x/y/z: lower and upper bounds per axis; open ends are -inf and +inf.
  Eigen::Vector3f box_min = Eigen::Vector3f::Zero();
  Eigen::Vector3f box_max = Eigen::Vector3f::Zero();
  /// distance.range: an open lower end is 0, an open upper end +inf.
  float distance_min = 0.0f;
  float distance_max = 0.0f;
  /// Fixed sensor pose with no key: always the identity.
  Eigen::Quaternionf sensor_rotation = Eigen::Quaternionf::Identity();
  Eigen::Vector3f sensor_translation = Eigen::Vector3f::Zero();
  /// horizontal_fov.degrees, stored in radians: an open `from` is -pi, an open
  /// `to` is pi.
  float fov_to = 0.0f;
  float fov_from = 0.0f;
  /// intensity.values, normalised units; open ends are -inf and +inf.
  float intensity_min = 0.0f;
  float intensity_max = 0.0f;
  bool box_invert = false;        ///< bounding_box.invert
  bool distance_invert = false;   ///< distance.invert
  bool fov_enable = false;        ///< horizontal_fov.enable
  bool polygon_invert = false;    ///< polygon_2d.invert
  bool fov_invert = false;        ///< horizontal_fov.invert
  bool intensity_invert = false;  ///< intensity.invert
};

/// The part of the settings handed to the sensor preprocessing and copied
/// whole into the filtering thread.
struct PreprocessingSettings {
  std::optional<double> wheel_covariance;  ///< copy of wheel.covariance; read by nothing
  std::string global_zero_frame;           ///< preprocessing.filter.polygon_2d.global_zero_frame
  std::string global_frame;                ///< output.global_frame
  /// imu.calibration.parameter_file; unset when empty.
  std::optional<std::string> calibration_parameter_file;
  std::uint64_t calibration_samples = 0;                   ///< imu.calibration.samples
  bool calibration_gyroscope = false;                      ///< imu.calibration.gyroscope
  double gravity = 0.0;                                    ///< imu.gravity, m/s^2
  MadgwickSetting ahrs_method = MadgwickSetting::Disable;  ///< imu.ahrs_filtering.method
  FilterConfig filter;
  std::uint64_t point_skip = 0;  ///< preprocessing.downsample.point_skip
  /// Downsampling leaf size, metres: registration.map.resolution times
  /// preprocessing.downsample.query_resolution_factor (double product, narrowed).
  float leaf_size = 0.0f;
  bool bypass_output_downsample = false;  ///< preprocessing.downsample.bypass_output_downsample
  PreprocessingBackend backend = PreprocessingBackend::Cpu;  ///< preprocessing.downsample.backend
  std::uint64_t initial_scan_accumulate = 0;  ///< preprocessing.initial_scan_accumulate
  /// wheel.to_imu_transform.rotation as written; read by nothing.
  Eigen::Matrix3d wheel_to_imu_rotation = Eigen::Matrix3d::Identity();
  double warning_debounce = 0.0;            ///< output.terminal.warning_debounce, seconds
  bool imu_from_lidar_use_tf_tree = false;  ///< imu.from_lidar_transform.use_tf_tree
  bool wheel_to_imu_use_tf_tree = false;    ///< wheel.to_imu_transform.use_tf_tree
  bool as_sync = false;                     ///< lidar.as_sync
  /// Copy of imu.initial_setup: the IMU initialisation window, seconds, that
  /// the sync worker takes again after the sensors' clocks jumped.
  double initial_setup = 0.0;
  LidarVendor vendor = LidarVendor::NoTimestamp;  ///< lidar.vendor
};

/// registration.*
struct RegistrationSettings {
  double neighbors_max_range = 0.0;  ///< metres; read by nothing
  /// Iteration bound of the point-to-plane correction (at most max_iter + 1).
  std::uint64_t max_iter = 0;
  double map_resolution = 0.0;     ///< map.resolution: voxel size, metres (finite, > 0)
  std::uint64_t map_capacity = 0;  ///< map.capacity: voxels the local map holds
  /// map.distribution_update_sensitivity: weight of new scans in the voxel
  /// blend (finite, > 0).
  float map_distribution_update_sensitivity = 0.0f;
};

/// lidar.* (vendor and as_sync live in PreprocessingSettings).
struct LidarSettings {
  std::string topic;                    ///< read by nothing
  Qos qos_reliability = Qos::Reliable;  ///< read by nothing
  double covariance = 0.0;              ///< measurement weight of the point-to-plane correction
};

/// wheel.* (to_imu_transform lives in PreprocessingSettings).
struct WheelSettings {
  std::string topic;                    ///< read by nothing
  Qos qos_reliability = Qos::Reliable;  ///< read by nothing
  /// Variance of wheel-odometry velocity updates (>= 0); unset: the message's
  /// own covariance is used.
  std::optional<double> covariance;
  double kinematic_constraint_std = 0.0;  ///< (>= 0)
  KinematicModel kinematic_model;         ///< kinematic_model with ackermann.imu_to_rear_axle
};

/// imu.* (gravity, AHRS method and calibration live in PreprocessingSettings).
struct ImuSettings {
  std::string topic;                    ///< read by nothing
  Qos qos_reliability = Qos::Reliable;  ///< read by nothing
  double initial_setup = 0.0;           ///< length of the initialisation window, seconds
  /// from_lidar_transform.translation: LiDAR-to-IMU translation, metres.
  Eigen::Vector3d from_lidar_translation = Eigen::Vector3d::Zero();
  /// from_lidar_transform.rotation: LiDAR-to-IMU rotation as written (not
  /// made orthonormal).
  Eigen::Matrix3d from_lidar_rotation = Eigen::Matrix3d::Identity();
  /// Process noise; each key's single value (>= 0) in all three components.
  Eigen::Vector3d covariance_gyroscope = Eigen::Vector3d::Zero();
  Eigen::Vector3d covariance_gyroscope_bias = Eigen::Vector3d::Zero();
  Eigen::Vector3d covariance_acceleration = Eigen::Vector3d::Zero();
  Eigen::Vector3d covariance_acceleration_bias = Eigen::Vector3d::Zero();
};

/// output.* (warning_debounce and global_frame live in PreprocessingSettings;
/// terminal.debug and terminal.log_level are not stored).
struct OutputSettings {
  bool terminal_ui = false;  ///< read by nothing
  /// terminal.debug_fps when terminal.debug is true, else 0; read by nothing.
  std::uint32_t terminal_debug_fps = 0;
  std::string logger_prefix;                      ///< read by nothing
  float mapping_resolution = 0.0f;                ///< metres; read by nothing
  bool rerun_undistorted_static_world = false;    ///< read by nothing
  Qos lio_odometry_msg_qos = Qos::Reliable;       ///< read by nothing
  Qos lio_path_msg_qos = Qos::Reliable;           ///< read by nothing
  Qos imu_odometry_msg_qos = Qos::Reliable;       ///< read by nothing
  Qos imu_path_msg_qos = Qos::Reliable;           ///< read by nothing
  Qos imu_ahrs_filtered_msg_qos = Qos::Reliable;  ///< read by nothing
  std::string imu_ahrs_filtered_topic;            ///< read by nothing
  /// base_link.frame_id: frame id reported for odometry results; unset when
  /// absent or empty.
  std::optional<std::string> base_link_frame_id;
  bool base_link_use_tf_tree = false;  ///< read by nothing
  /// base_link.from_lidar_transform: pose of the LiDAR in the base_link frame.
  /// The rotation is the nearest proper rotation to the configured matrix.
  Eigen::Quaterniond base_link_from_lidar_rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d base_link_from_lidar_translation = Eigen::Vector3d::Zero();
};

/// parallelism.*
struct ParallelismSettings {
  std::uint64_t num_threads = 0;  ///< worker pool size; 0 stands for all
  bool cpu_only = false;          ///< chooses between two log lines of the pipeline
};

/// One field per configuration key, grouped by namespace.
struct Settings {
  RegistrationSettings registration;
  LidarSettings lidar;
  WheelSettings wheel;
  ImuSettings imu;
  OutputSettings output;
  ParallelismSettings parallelism;
  PreprocessingSettings preprocessing;
};

/// Name of the log-filter environment variable that loading writes
/// output.terminal.log_level into.
inline constexpr const char* kLogFilterVariable = "TAVRINE_LOG";

/// Receives output.terminal.log_level, a text without NUL bytes, at the
/// moment loading reaches that key; an error it returns fails the load there.
using LogFilterSink = std::function<platform::Status(const std::string& text)>;

/// Writes `text` (without NUL bytes) into the log-filter variable unchanged.
/// It changes the process environment, which other threads may be reading
/// at that moment: the caller keeps them out (an extension module holds the
/// interpreter lock, as the interpreter's own readers and writers do).
platform::Status write_log_filter(const std::string& text);

/// The embedded default configuration text: every key but wheel.covariance.
std::string_view default_configuration_text();

/// Reads every key, user table first and default table second, in the fixed
/// reading order; the first failure is the error. Hands output.terminal.
/// log_level to `log_filter` when that key is reached (a later failure does
/// not undo it; by default the text is written into the log-filter variable
/// there and then). Clears the default table's root flag first; releases both
/// tables at the end, so the user table then reports its names never read.
platform::Result<Settings> load_settings(selvarin::ConfigTable default_table,
                                         selvarin::ConfigTable user_table,
                                         const LogFilterSink& log_filter = write_log_filter);

/// The key-by-key reading of load_settings, on tables the caller keeps.
platform::Result<Settings> read_settings(selvarin::ConfigTable& default_table,
                                         selvarin::ConfigTable& user_table,
                                         const LogFilterSink& log_filter = write_log_filter);

}  // namespace tavrine_core
