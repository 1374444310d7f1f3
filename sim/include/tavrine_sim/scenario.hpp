#pragma once

// A generated drive: the messages a LiDAR-inertial rig would deliver, in
// delivery order, and the ground truth of every scan.
//
// The LiDAR spins about its z axis, firing all rings of one column at once,
// column after column, while the rig moves; each point carries its time
// after the scan's start (Ouster layout: x, y, z, intensity as float32, t as
// uint32 nanoseconds). Ranges get Gaussian noise; returns drop out at random
// and beyond the maximum range. The IMU samples the drive's specific force
// and body rate with white noise and random-walk biases. Wheel odometry,
// when asked for, samples the velocity of the base_link origin in base_link
// axes with white noise.

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "brisel/messages.hpp"
#include "tavrine_sim/scene.hpp"
#include "tavrine_sim/trajectory.hpp"

namespace tavrine_sim {

struct LidarModel {
  int rings = 16;
  double lowest = -0.39;  ///< elevation of the lowest ring, rad
  double highest = 0.39;  ///< of the highest ring, rad
  int columns = 512;      ///< per turn
  double period = 0.1;    ///< s per turn
  double max_range = 80.0;
  double range_noise = 0.01;  ///< σ, m
  double dropout = 0.02;      ///< probability that a return is lost
};

struct ImuModel {
  double rate = 200.0;                ///< Hz
  double accelerometer_noise = 0.02;  ///< σ per sample, m/s²
  double gyroscope_noise = 0.002;     ///< σ per sample, rad/s
  double accelerometer_walk = 1e-4;   ///< bias random walk, m/s² per √s
  double gyroscope_walk = 1e-5;       ///< rad/s per √s
  Vec3 accelerometer_bias = Vec3(0.02, -0.01, 0.03);
  Vec3 gyroscope_bias = Vec3(0.001, -0.002, 0.0015);
};

struct OdometryModel {
  bool enabled = false;
  double rate = 50.0;   ///< Hz
  double noise = 0.02;  ///< σ per component, m/s
};

struct ScenarioConfig {
  Scene scene;
  std::shared_ptr<const Trajectory> motion;  ///< of the IMU; required
  LidarModel lidar;
  ImuModel imu;
  OdometryModel odometry;
  Pose lidar_in_imu;       ///< LiDAR → IMU
  Pose base_in_imu;        ///< base_link → IMU (wheel odometry and ground truth)
  double start = 0.0;      ///< s, time of the first IMU sample and scan
  double duration = 10.0;  ///< s of sensor data from start
  std::uint32_t seed = 1;
};

/// One delivered message with the time at which it is delivered: an IMU
/// sample at its stamp, a scan at the end of its turn.
struct Event {
  double time = 0.0;
  std::variant<brisel::ImuMessage, brisel::OdomMessage, brisel::PointCloud2Message> message;
};

struct ScanTruth {
  double end = 0.0;  ///< time of the scan's last column, s
  Pose lidar;        ///< LiDAR → world at that time
  Pose base;         ///< base_link → world at that time
};

struct Scenario {
  std::vector<Event> events;     ///< in delivery order
  std::vector<ScanTruth> scans;  ///< one per scan, in order
};

Scenario generate(const ScenarioConfig& config);

/// One turn of `lidar` at a standing `pose` (LiDAR → world): the returns in
/// the LiDAR frame, without noise or dropouts, in firing order.
std::vector<Vec3> static_scan(const Scene& scene, const LidarModel& lidar, const Pose& pose);

/// Bytes of one generated point: x, y, z, intensity (float32), t (uint32 ns).
inline constexpr std::uint32_t kScanPointStep = 20;

/// The fields of a generated point, in order.
std::vector<brisel::PointField> scenario_fields();

/// The stamp nearest to `seconds`.
brisel::Stamp stamp_of(double seconds);

}  // namespace tavrine_sim
