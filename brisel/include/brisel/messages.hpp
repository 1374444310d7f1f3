#pragma once

// The records in which sensor data enters the preprocessing pipeline and the
// records that travel between its stages. All are plain values: they own
// their lists and text and are moved from stage to stage.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tavrine_core/field_reader.hpp"
#include "tavrine_core/timing.hpp"

namespace brisel {

/// A stamp on the caller's clock: signed seconds and unsigned nanoseconds.
struct Stamp {
  std::int32_t sec = 0;
  std::uint32_t nanosec = 0;

  /// sec + nanosec / 1e9 in double precision, in exactly that form: the
  /// nanoseconds are not normalised, so 1e9 or more adds whole seconds.
  double seconds() const noexcept { return static_cast<double>(sec) + nanosec / 1e9; }

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

/// One inertial sample. Angular velocity in rad/s, acceleration in m/s².
struct ImuMessage {
  std::array<double, 4> orientation{1.0, 0.0, 0.0, 0.0};  ///< w, x, y, z
  std::array<double, 9> orientation_covariance{};
  std::array<double, 3> angular_velocity{};
  std::array<double, 9> angular_velocity_covariance{};
  std::array<double, 3> linear_acceleration{};  ///< specific force
  std::array<double, 9> linear_acceleration_covariance{};
  Stamp stamp;
};

/// Whether the sample's acceleration and angular velocity are all finite:
/// the estimator skips every other sample.
inline bool has_finite_motion(const ImuMessage& sample) noexcept {
  for (std::size_t i = 0; i < 3; ++i) {
    if (!std::isfinite(sample.linear_acceleration[i]) ||
        !std::isfinite(sample.angular_velocity[i])) {
      return false;
    }
  }
  return true;
}

/// One wheel-odometry twist (no frame id).
struct OdomMessage {
  std::array<double, 3> twist_linear{};       ///< m/s
  std::array<double, 3> twist_angular{};      ///< rad/s; carried, read by nothing
  std::array<double, 36> twist_covariance{};  ///< 6×6, the caller's row order
  Stamp stamp;
};

using tavrine_core::PointField;

/// One LiDAR scan in the ROS 2 PointCloud2 layout.
struct PointCloud2Message {
  Stamp stamp;           ///< header.stamp
  std::string frame_id;  ///< header.frame_id
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::vector<PointField> fields;
  bool is_bigendian = false;
  std::uint32_t point_step = 0;
  std::uint32_t row_step = 0;  ///< carried; read by nothing
  std::vector<std::uint8_t> data;
  bool is_dense = false;  ///< carried; read by nothing
};

/// Where a cloud came against the IMU stream, as the intake saw it: the
/// cloud's header stamp, the IMU clock then, and how many IMU samples had
/// come. Two clouds' records tell whether the LiDAR's stamps moved with the
/// IMU's between them.
struct CloudArrival {
  std::uint64_t scan_number = 0;
  double stamp = std::numeric_limits<double>::quiet_NaN();      ///< seconds
  double imu_clock = -std::numeric_limits<double>::infinity();  ///< seconds
  std::uint64_t imu_samples = 0;
  /// How far the cloud's stamp lies ahead of the IMU clock, seconds.
  double lead() const noexcept { return stamp - imu_clock; }
};

/// The item of the point-cloud intake queue.
struct PointCloudItem {
  PointCloud2Message cloud;
  std::uint64_t scan_number = 0;
  CloudArrival arrival;
};

/// One point of a scan as the engine sees it. Intensity is the normalised
/// intensity times 255; time is seconds, as the filtering thread derives it
/// from the vendor's per-point time field (see ScanPayload::time_base).
struct ScanPoint {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float intensity = 0.0f;
  float time = 0.0f;

  friend bool operator==(const ScanPoint&, const ScanPoint&) = default;
};

/// What the filtering thread makes of one cloud.
struct ScanPayload {
  std::vector<ScanPoint> points;                     ///< downsampled
  std::optional<std::vector<ScanPoint>> full_cloud;  ///< every filtered point, when carried
  double min_time = 0.0;  ///< seconds, absolute where the vendor's times are absolute
  double max_time = 0.0;  ///< seconds, likewise
  /// Point times are stored relative to this base, so that a 32-bit float
  /// keeps microseconds: the header stamp for vendors whose per-point times
  /// are absolute (Robosense), 0 for every other vendor. A point's time on
  /// the vendor's own axis is time_base + point.time (in double precision).
  double time_base = 0.0;
  std::string frame_id;
  std::int32_t stamp_sec = 0;
  std::uint32_t stamp_nanosec = 0;
  std::uint32_t seq = 0;
};

/// The item of the filtered-scan channel.
struct FilteredScan {
  ScanPayload payload;
  std::uint64_t scan_number = 0;
  tavrine_core::TimingSet timing;  ///< the filtering thread's set after this scan
  CloudArrival arrival;
};

/// One synchronised (deskewed) or map-seeding scan, sent to the processing
/// thread.
struct SyncedFrame {
  std::vector<ScanPoint> points;
  std::string frame_id;
  tavrine_core::TimingSet timing;
  std::optional<std::vector<ScanPoint>> full_cloud;
  std::uint64_t scan_number = 0;
  /// The time the pose refers to, the scan's latest point time (the header
  /// stamp for NoTimestamp); 0 for seeding frames.
  Stamp stamp;
  /// The same time on the LiDAR's own clock, when the scan was moved onto
  /// the IMU's (that clock stepped away from the IMU's): the stamp the pose
  /// is reported with. Unset: `stamp`.
  std::optional<Stamp> lidar_stamp;
  /// Of the span's last IMU sample with finite motion; zero when none.
  std::array<double, 3> angular_velocity{};
  bool seeding = false;
  /// The first frame after the sensors' clocks jumped: the map starts anew
  /// before it (see PredictionRequest::restart).
  bool restart = false;
};

/// An empty token of the ready channel that paces the sync worker.
struct ReadySignal {};

}  // namespace brisel
