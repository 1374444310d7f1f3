/*
 * Samples a known motion through a scene into a time-ordered stream of IMU, wheel odometry and
 * LiDAR messages, together with the true poses at the scans. The three sensors are generated one
 * after the other and draw from one seeded random generator, so an extra draw in one changes the
 * noise of those after it. Sample times are first rounded to a message stamp and the motion is
 * then evaluated at the stamp's own time, so that data and stamp agree. The events are merged by a
 * sort at the very end.
 */
#include "tavrine_sim/scenario.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace tavrine_sim {
namespace {

constexpr double kGravity = 9.81;

constexpr std::uint32_t kPointStep = kScanPointStep;

// The byte positions have to match the offsets in scenario_fields: coordinates at 0–11, intensity
// at 12–15, time at 16–19.
void append_point(std::vector<std::uint8_t>& data, const Vec3& p, float intensity,
                  std::uint32_t t) {
  const float xyz[3] = {static_cast<float>(p.x()), static_cast<float>(p.y()),
                        static_cast<float>(p.z())};
  std::uint8_t bytes[kPointStep];
  std::memcpy(bytes, xyz, 12);
  std::memcpy(bytes + 12, &intensity, 4);
  std::memcpy(bytes + 16, &t, 4);
  data.insert(data.end(), bytes, bytes + kPointStep);
}

// Unit direction in the LiDAR frame. Columns stop one step short of a full turn, so none is
// doubled: with 512 columns, column 128 looks along +y. Ring 0 is the lowest and the last ring the
// highest; a single ring would divide by zero without the max and takes the lowest elevation.
Vec3 ray_direction(const LidarModel& lidar, int column, int ring) {
  const double azimuth = 2.0 * M_PI * column / lidar.columns;
  const double el =
      lidar.lowest + (lidar.highest - lidar.lowest) * ring / std::max(1, lidar.rings - 1);
  return {std::cos(el) * std::cos(azimuth), std::cos(el) * std::sin(azimuth), std::sin(el)};
}

// One turn from t0; `last` receives the time offset of its latest point.
brisel::PointCloud2Message scan(const ScenarioConfig& c, double t0, std::mt19937& rng,
                                double& last) {
  std::normal_distribution<double> noise(0.0, c.lidar.range_noise);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  brisel::PointCloud2Message cloud;
  cloud.stamp = stamp_of(t0);
  cloud.frame_id = "lidar";
  cloud.fields = scenario_fields();
  cloud.point_step = kPointStep;
  // Read back from the rounded stamp, since a receiver can only rebuild point times from the stamp
  // and `t`.
  const double start = cloud.stamp.seconds();
  std::uint32_t count = 0;
  last = 0.0;
  for (int col = 0; col < c.lidar.columns; ++col) {
    const double dt = c.lidar.period * col / c.lidar.columns;
    // The pose is taken anew for every column, so a moving sensor yields a cloud distorted by its
    // motion, each point in the LiDAR frame of its own moment. With a period of 0.1 s, column 256
    // of 512 is seen 0.05 s into the turn.
    const Pose lidar = c.motion->pose(start + dt) * c.lidar_in_imu;
    const auto t_ns = static_cast<std::uint32_t>(std::llround(dt * 1e9));
    for (int ring = 0; ring < c.lidar.rings; ++ring) {
      const Vec3 dir = ray_direction(c.lidar, col, ring);
      const double range = c.scene.cast(lidar.translation, lidar.rotation * dir);
      const double measured = range + noise(rng);
      // The negated comparison also rejects the infinite range of a miss. Noise that pushes a
      // range to zero or below would put the point behind the sensor, so it is dropped.
      if (!(range < c.lidar.max_range) || u(rng) < c.lidar.dropout || measured <= 0.0) continue;
      append_point(cloud.data, dir * measured, static_cast<float>(20.0 + 200.0 * u(rng)), t_ns);
      // Columns run forward in time, so the last kept point is the latest. With no point kept this
      // stays 0 and the truth is taken at the start of the turn.
      last = static_cast<double>(t_ns) * 1e-9;
      ++count;
    }
  }
  cloud.height = 1;
  cloud.width = count;
  cloud.row_step = count * kPointStep;
  cloud.is_dense = true;
  return cloud;
}

}  // namespace

// Ouster point with intensity.
std::vector<brisel::PointField> scenario_fields() {
  using F = brisel::PointField;
  return {{"x", 0, F::kFloat32, 1},
          {"y", 4, F::kFloat32, 1},
          {"z", 8, F::kFloat32, 1},
          {"intensity", 12, F::kFloat32, 1},
          {"t", 16, F::kUint32, 1}};
}

// Rounding down keeps the nanoseconds non-negative for negative times: −0.25 s becomes −1 s and
// 750000000 ns. A fraction that rounds up to a full second is carried, so 1.9999999999 s becomes 2
// s and 0 ns.
brisel::Stamp stamp_of(double seconds) {
  const double sec = std::floor(seconds);
  auto nanos = std::llround((seconds - sec) * 1e9);
  auto whole = static_cast<std::int64_t>(sec);
  if (nanos >= 1000000000) {
    nanos -= 1000000000;
    whole += 1;
  }
  return {static_cast<std::int32_t>(whole), static_cast<std::uint32_t>(nanos)};
}

// A scan from one fixed pose without noise or dropout. Misses are left out, so an index in the
// result does not tell column and ring.
std::vector<Vec3> static_scan(const Scene& scene, const LidarModel& lidar, const Pose& pose) {
  std::vector<Vec3> out;
  for (int col = 0; col < lidar.columns; ++col) {
    for (int ring = 0; ring < lidar.rings; ++ring) {
      const Vec3 dir = ray_direction(lidar, col, ring);
      const double range = scene.cast(pose.translation, pose.rotation * dir);
      if (range < lidar.max_range) out.push_back(dir * range);
    }
  }
  return out;
}

Scenario generate(const ScenarioConfig& c) {
  std::mt19937 rng(c.seed);
  Scenario out;
  const Trajectory& motion = *c.motion;
  const double start = c.start, end = start + c.duration;

  // IMU: specific force Rᵀ·(a − g) and body rate, plus biases and noise.
  std::normal_distribution<double> n(0.0, 1.0);
  Vec3 b_a = c.imu.accelerometer_bias, b_g = c.imu.gyroscope_bias;
  const double period = 1.0 / c.imu.rate;
  const auto samples = static_cast<long>(std::floor(c.duration * c.imu.rate));
  // Both ends are included: 1 s at 200 Hz gives 201 samples. Multiplying by k avoids summing up
  // rounding errors.
  for (long k = 0; k <= samples; ++k) {
    const brisel::Stamp stamp = stamp_of(start + static_cast<double>(k) * period);
    const double t = stamp.seconds();
    const Pose body = motion.pose(t);
    // Gravity points along −z, so subtracting it adds to z: a level body at rest reads (0, 0,
    // 9.81).
    const Vec3 f = body.rotation.transpose() * (motion.acceleration(t) + Vec3(0, 0, kGravity));
    const Vec3 w = motion.body_rate(t);
    const Vec3 fa = f + b_a + c.imu.accelerometer_noise * Vec3(n(rng), n(rng), n(rng));
    const Vec3 wg = w + b_g + c.imu.gyroscope_noise * Vec3(n(rng), n(rng), n(rng));
    brisel::ImuMessage m;
    m.stamp = stamp;
    m.linear_acceleration = {fa.x(), fa.y(), fa.z()};
    m.angular_velocity = {wg.x(), wg.y(), wg.z()};
    out.events.push_back({t, m});
    // The biases move after use, so the first sample has the configured ones. The root of the
    // period makes the variance grow with time and not with the rate: 200 steps of 1/200 s add
    // walk² in one second.
    b_a += c.imu.accelerometer_walk * std::sqrt(period) * Vec3(n(rng), n(rng), n(rng));
    b_g += c.imu.gyroscope_walk * std::sqrt(period) * Vec3(n(rng), n(rng), n(rng));
  }

  // Wheel odometry: the base_link origin's velocity in base_link axes,
  // v_imu + ω × r with r the IMU-to-base_link lever arm (world frame).
  if (c.odometry.enabled) {
    const double step = 1.0 / c.odometry.rate;
    const auto count = static_cast<long>(std::floor(c.duration * c.odometry.rate));
    for (long k = 0; k <= count; ++k) {
      const brisel::Stamp stamp = stamp_of(start + static_cast<double>(k) * step);
      const double t = stamp.seconds();
      const Pose body = motion.pose(t);
      const Vec3 r = body.rotation * c.base_in_imu.translation;
      // The body rate is turned into the world frame before the cross product. Turning at 0.5
      // rad/s with the base 1.2 m behind the IMU adds −0.6 m/s sideways.
      const Vec3 v_world = motion.velocity(t) + (body.rotation * motion.body_rate(t)).cross(r);
      const Vec3 v_base = (body.rotation * c.base_in_imu.rotation).transpose() * v_world +
                          c.odometry.noise * Vec3(n(rng), n(rng), n(rng));
      brisel::OdomMessage m;
      m.stamp = stamp;
      m.twist_linear = {v_base.x(), v_base.y(), v_base.z()};
      const double variance = c.odometry.noise * c.odometry.noise;
      // The diagonal entries of x, y and z in a 6×6 matrix stored by rows.
      m.twist_covariance[0] = m.twist_covariance[7] = m.twist_covariance[14] = variance;
      out.events.push_back({t, m});
    }
  }

  // Scans: one per turn, delivered when the turn ends.
  for (double t0 = start; t0 + c.lidar.period <= end; t0 += c.lidar.period) {
    double offset = 0.0;
    brisel::PointCloud2Message cloud = scan(c, t0, rng, offset);
    const double last = cloud.stamp.seconds() + offset;
    const Pose body = motion.pose(last);
    out.scans.push_back({last, body * c.lidar_in_imu, body * c.base_in_imu});
    // The event time is the end of the turn although the stamp is its start. Braced initialisers
    // are evaluated left to right, so the stamp is read before the cloud is moved.
    out.events.push_back({cloud.stamp.seconds() + c.lidar.period, std::move(cloud)});
  }
  // Stability keeps the order of insertion at equal times, so an IMU sample precedes a scan
  // delivered at the same instant.
  std::stable_sort(out.events.begin(), out.events.end(),
                   [](const Event& a, const Event& b) { return a.time < b.time; });
  return out;
}

}  // namespace tavrine_sim
