#pragma once

// The named scenarios of the tests, benchmarks and the demo, and the
// directory in which `tavrine_simgen` writes one of them for Python.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "tavrine_sim/scenario.hpp"

namespace tavrine_sim {

struct GeneratorOptions {
  std::string scenario = "street";
  std::string size = "small";  ///< small (16 × 512, IMU 200 Hz) or sensor (64 × 1024, 400 Hz)
  double duration = 0.0;       ///< s; 0 takes the scenario's own
  double imu_rate = 0.0;       ///< Hz; 0 takes the size's
  std::uint32_t seed = 1;
  bool rotated_lidar = false;      ///< LiDAR mounted rotated against the IMU
  bool rotated_base_link = false;  ///< base_link rotated against the LiDAR
  bool wheel_odometry = false;     ///< always on for wheel_drive
  std::string kinematic_model;     ///< empty: the scenario's own
};

/// A scenario ready to generate: the sensor set-up and the configuration
/// text of a Handle that matches it.
struct Setup {
  ScenarioConfig config;
  std::string kinematic_model;  ///< Full3D, Differential, Holonomic2D or Ackermann
  std::string config_text;
};

/// The scenario names `make_setup` knows, in a fixed order.
const std::vector<std::string>& scenario_names();

/// The set-up of a named scenario; an error for an unknown name, size or
/// kinematic model, a duration outside (0, 3600] s (0 takes the default) or
/// an IMU rate outside (0, 10000] Hz (0 takes the size's).
platform::Result<Setup> make_setup(const GeneratorOptions& options);

/// Writes a generated scenario into `dir` (created if missing): meta.json,
/// config.sel, imu.npy, odom.npy (with wheel odometry), clouds.npy,
/// points.bin, truth.npy and truth_times.npy. Ground truth is expressed in
/// the engine's world frame: the base_link frame at the start, when the rig
/// stands still.
platform::Status write_scenario(const std::filesystem::path& dir, const GeneratorOptions& options,
                                const Setup& setup, const Scenario& scenario);

}  // namespace tavrine_sim
