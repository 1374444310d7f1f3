#include "tavrine_sim/catalogue.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tavrine_sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kStart = 100.0;  ///< s, stamp of the first sample
constexpr double kRest = 1.0;     ///< s at rest first: IMU window and map-seeding scans

// A term that starts from rest: amplitude·(sin(φ + phase) − sin phase), φ
// ramping up to `rate` within about `ramp` seconds.
Term harmonic(double amplitude, double rate, double phase, double ramp = 1.0) {
  return {Term::Kind::Harmonic, amplitude, rate, ramp, phase};
}
// amplitude·(1 − cos φ), likewise ramped.
Term bump(double amplitude, double rate, double ramp = 1.0) {
  return harmonic(amplitude, rate, -kPi / 2, ramp);
}
Term ramp(double rate, double time_constant) {
  return {Term::Kind::Ramp, rate, 0.0, time_constant, 0.0};
}

// The rig of the hand-held and drive scenarios: the LiDAR 10 cm behind and
// 20 cm above the IMU; the base_link is the LiDAR unless rotated.
void hand_rig(Setup& s, const GeneratorOptions& o) {
  s.config.lidar_in_imu.translation = Vec3(-0.1, 0.0, 0.2);
  if (o.rotated_lidar) s.config.lidar_in_imu.rotation = euler_rotation(kPi / 2, 0.0, 0.2);
  Pose base_in_lidar;
  if (o.rotated_base_link) {
    base_in_lidar.rotation = euler_rotation(0.7, -0.1, 0.05);
    base_in_lidar.translation = Vec3(0.2, -0.1, -1.2);
  }
  s.config.base_in_imu = s.config.lidar_in_imu * base_in_lidar;
}

Drive drive_of(double speed, double weave, const Vec3& from) {
  Drive d;
  d.start = kStart;
  d.rest = kRest;
  d.speed = speed;
  d.weave = weave;
  d.start_position = from;
  return d;
}

void street_scenario(Setup& s, const GeneratorOptions& o, double duration) {
  const Drive d = drive_of(5.0, 0.8, Vec3(0.0, 0.0, 1.8));
  s.config.scene = street(5.0 * duration + 30.0, o.seed);
  s.config.motion = std::make_shared<Drive>(d);
}

void forest_scenario(Setup& s, const GeneratorOptions& o, double duration) {
  Drive d = drive_of(2.5, 0.6, Vec3(0.0, 0.0, 1.2));
  d.yaw = 0.1;
  s.config.scene = forest(2.5 * duration + 20.0, 2.0, o.seed);
  s.config.motion = std::make_shared<Drive>(d);
}

// Walking pace down the corridor with a hand-held sway.
void corridor_scenario(Setup& s, const GeneratorOptions& o, double duration) {
  Motion m;
  m.onset = kStart + kRest;
  m.start_position = Vec3(0.0, 0.0, 1.4);
  m.channels[Motion::kX] = {ramp(1.4, 1.0)};
  m.channels[Motion::kY] = {harmonic(0.2, 0.6, 0.0)};
  m.channels[Motion::kZ] = {bump(0.02, 11.0)};
  m.channels[Motion::kYaw] = {harmonic(0.08, 0.9, 0.0)};
  m.channels[Motion::kPitch] = {bump(0.04, 5.5)};
  m.channels[Motion::kRoll] = {harmonic(0.05, 2.8, 0.0)};
  s.config.scene = corridor(1.4 * duration + 15.0, 2.4, 2.8, o.seed);
  s.config.motion = std::make_shared<Motion>(m);
}

Scene room_scene(unsigned seed) { return room(Vec3(-6.0, -4.5, 0.0), Vec3(6.0, 4.5, 3.2), seed); }

// A hand-held loop around the room: a circle of 2.5 m by 2 m at walking
// pace, facing along the path, with the step's bob and the hand's sway.
void room_walk_scenario(Setup& s, const GeneratorOptions& o, double) {
  constexpr double kRate = 0.5;  // rad/s along the loop
  Motion m;
  m.onset = kStart + kRest;
  m.start_position = Vec3(-2.0, 0.0, 1.4);
  m.start_angles = Vec3(kPi / 2, 0.0, 0.0);
  m.channels[Motion::kX] = {bump(2.5, kRate)};
  m.channels[Motion::kY] = {harmonic(2.0, kRate, 0.0)};
  m.channels[Motion::kZ] = {bump(0.03, 11.3), harmonic(0.1, 0.7, 0.0)};
  m.channels[Motion::kYaw] = {ramp(kRate, 1.0), harmonic(0.1, 5.6, 0.0)};
  m.channels[Motion::kPitch] = {bump(0.06, 5.0), harmonic(0.03, 11.3, 0.0)};
  m.channels[Motion::kRoll] = {bump(0.08, 5.6), harmonic(0.04, 3.1, 0.0)};
  s.config.scene = room_scene(o.seed);
  s.config.motion = std::make_shared<Motion>(m);
}

// Turns on the spot in the room: the yaw rate swings between about 0.5 and
// 5.5 rad/s, with pitch and roll rocking and a little drift.
void fast_rotation_scenario(Setup& s, const GeneratorOptions& o, double) {
  Motion m;
  m.onset = kStart + kRest;
  m.start_position = Vec3(0.5, 0.3, 1.4);
  m.channels[Motion::kX] = {bump(0.5, 0.7, 0.5)};
  m.channels[Motion::kY] = {harmonic(0.4, 1.1, 0.0, 0.5)};
  m.channels[Motion::kZ] = {bump(0.05, 1.7, 0.5)};
  m.channels[Motion::kYaw] = {ramp(3.0, 0.5), harmonic(1.0, 2.5, 0.0, 0.5)};
  m.channels[Motion::kPitch] = {bump(0.15, 1.9, 0.5)};
  m.channels[Motion::kRoll] = {harmonic(0.12, 2.3, 0.0, 0.5)};
  s.config.scene = room_scene(o.seed);
  s.config.motion = std::make_shared<Motion>(m);
}

// A car in a yard driving a figure of eight (30 m by 10 m) at up to 3.6 m/s.
// The base_link is the vehicle frame at the middle of the rear axle; the
// IMU sits 1.2 m ahead of it, the LiDAR on the roof.
void wheel_drive_scenario(Setup& s, const GeneratorOptions& o, double) {
  GroundVehicle v;
  v.onset = kStart + kRest;
  v.imu_in_vehicle.translation = Vec3(1.2, 0.1, 0.5);
  // LiDAR → IMU and LiDAR → vehicle rotations as asked; the IMU's mounting
  // follows from them.
  const Mat3 lidar_in_imu = o.rotated_lidar ? euler_rotation(kPi / 2, 0.0, 0.2) : Mat3::Identity();
  const Mat3 lidar_in_vehicle =
      o.rotated_base_link ? euler_rotation(-kPi / 2, 0.1, 0.0) : Mat3::Identity();
  v.imu_in_vehicle.rotation = lidar_in_vehicle * lidar_in_imu.transpose();
  s.config.lidar_in_imu.rotation = lidar_in_imu;
  s.config.lidar_in_imu.translation = Vec3(0.3, -0.1, 1.1);
  s.config.base_in_imu = v.imu_in_vehicle.inverse();
  s.config.scene = yard(17.0, 7.0, o.seed);
  s.config.motion = std::make_shared<GroundVehicle>(v);
  s.config.odometry.enabled = true;
  s.kinematic_model = "Ackermann";
}

struct Entry {
  const char* name;
  double duration;   ///< s, default
  double min_range;  ///< m, of the distance filter
  bool hand_rig;     ///< uses the hand-held rig
  void (*build)(Setup&, const GeneratorOptions&, double);
};

constexpr Entry kEntries[] = {
    {"street", 10.0, 4.0, true, street_scenario},
    {"corridor", 14.0, 0.5, true, corridor_scenario},
    {"forest", 12.0, 2.0, true, forest_scenario},
    {"room_walk", 13.0, 0.5, true, room_walk_scenario},
    {"fast_rotation", 8.0, 0.5, true, fast_rotation_scenario},
    {"wheel_drive", 14.0, 2.0, false, wheel_drive_scenario},
};

std::string vec_text(const Vec3& v) {
  return fmt::format("[{:.6f}m, {:.6f}m, {:.6f}m]", v.x(), v.y(), v.z());
}

std::string matrix_text(const Mat3& m) {
  return fmt::format(
      "[[{:.12f}, {:.12f}, {:.12f}], [{:.12f}, {:.12f}, {:.12f}], "
      "[{:.12f}, {:.12f}, {:.12f}]]",
      m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2));
}

std::string config_text(const Setup& s, double min_range) {
  const ScenarioConfig& c = s.config;
  // The pose of the LiDAR in the base_link frame.
  const Pose lidar_in_base = c.base_in_imu.inverse() * c.lidar_in_imu;
  std::string text = "# Generated by tavrine_simgen for this scenario.\n";
  text += "lidar.vendor = Ouster\n";
  text += "imu.from_lidar_transform.translation = " + vec_text(c.lidar_in_imu.translation) + "\n";
  text += "imu.from_lidar_transform.rotation = " + matrix_text(c.lidar_in_imu.rotation) + "\n";
  text += "output.base_link.frame_id = \"base_link\"\n";
  text +=
      "output.base_link.from_lidar_transform.translation = " + vec_text(lidar_in_base.translation) +
      "\n";
  text +=
      "output.base_link.from_lidar_transform.rotation = " + matrix_text(lidar_in_base.rotation) +
      "\n";
  // The IMU noise as generated, in the filter's terms: its inputs' noise
  // enters each step scaled by dt, so white noise takes the per-sample
  // variance and a bias walk of σ per √s the variance σ²·rate.
  const ImuModel& imu = c.imu;
  text += fmt::format("imu.covariance_gyroscope = {:.12f}\n",
                      imu.gyroscope_noise * imu.gyroscope_noise);
  text += fmt::format("imu.covariance_acceleration = {:.12f}\n",
                      imu.accelerometer_noise * imu.accelerometer_noise);
  text += fmt::format("imu.covariance_gyroscope_bias = {:.12f}\n",
                      imu.gyroscope_walk * imu.gyroscope_walk * imu.rate);
  text += fmt::format("imu.covariance_acceleration_bias = {:.12f}\n",
                      imu.accelerometer_walk * imu.accelerometer_walk * imu.rate);
  text += fmt::format("preprocessing.filter.distance.range = {:.2f}m..\n", min_range);
  text += "wheel.kinematic_model = " + s.kinematic_model + "\n";
  // The rear axle, where the base_link origin sits, in the IMU frame.
  text += "wheel.ackermann.imu_to_rear_axle = " + vec_text(c.base_in_imu.translation) + "\n";
  return text;
}

}  // namespace

const std::vector<std::string>& scenario_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Entry& e : kEntries) out.emplace_back(e.name);
    return out;
  }();
  return names;
}

platform::Result<Setup> make_setup(const GeneratorOptions& o) {
  const Entry* entry = nullptr;
  for (const Entry& e : kEntries) {
    if (o.scenario == e.name) entry = &e;
  }
  if (entry == nullptr) return platform::Error(fmt::format("unknown scenario '{}'", o.scenario));
  // At most an hour, which also keeps every sample count far inside a long.
  if (!(o.duration >= 0.0 && o.duration <= 3600.0)) {
    return platform::Error("duration must be a positive number of seconds, at most 3600");
  }
  // At most 10 kHz: the sample count of an hour stays far inside a long too.
  if (!(o.imu_rate >= 0.0 && o.imu_rate <= 10000.0)) {
    return platform::Error("IMU rate must be a positive number of hertz, at most 10000");
  }
  Setup s;
  ScenarioConfig& c = s.config;
  if (o.size == "small") {
    c.lidar.rings = 16;
    c.lidar.columns = 512;
    c.imu.rate = 200.0;
  } else if (o.size == "sensor") {
    c.lidar.rings = 64;
    c.lidar.columns = 1024;
    c.imu.rate = 400.0;
  } else {
    return platform::Error(fmt::format("unknown size '{}' (small or sensor)", o.size));
  }
  if (o.imu_rate > 0.0) c.imu.rate = o.imu_rate;
  c.start = kStart;
  c.duration = o.duration > 0.0 ? o.duration : entry->duration;
  c.seed = o.seed;
  s.kinematic_model = "Full3D";
  if (entry->hand_rig) hand_rig(s, o);
  entry->build(s, o, c.duration);
  if (o.wheel_odometry) c.odometry.enabled = true;
  if (!o.kinematic_model.empty()) {
    const char* models[] = {"Full3D", "Differential", "Holonomic2D", "Ackermann"};
    bool known = false;
    for (const char* m : models) known = known || o.kinematic_model == m;
    if (!known) {
      return platform::Error(fmt::format(
          "unknown kinematic model '{}' (Full3D, Differential, Holonomic2D or Ackermann)",
          o.kinematic_model));
    }
    s.kinematic_model = o.kinematic_model;
  }
  s.config_text = config_text(s, entry->min_range);
  return s;
}

}  // namespace tavrine_sim
