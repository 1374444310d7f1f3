#include "imu/process_scan_imu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace tavrine_reg {
namespace {

using tavrine_core::LidarVendor;

Vec3 to_vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

// Across a gap in the IMU stream the filter carries on at constant velocity
// in the body frame and constant body rate, in steps of at most kBridgeStep
// (and at most kMaxBridgeSteps of them), while an unknown acceleration and
// rate change widen its uncertainty: white noise of kBridgeAcceleration (m/s² per √Hz)
// on the velocity and kBridgeRate (rad/s per √Hz) on the attitude, so that
// after a gap of T seconds the velocity's standard deviation has grown by
// kBridgeAcceleration·√T and the position's with it. A walker or a car
// changes speed by a few m/s² and turns by a fraction of a radian per
// second; registration then corrects what the prediction missed.
constexpr double kBridgeStep = 0.01;  // s
constexpr double kMaxBridgeSteps = 10'000.0;
constexpr double kBridgeAcceleration = 3.0;
constexpr double kBridgeRate = 0.3;
// How long past a span's last sample that sample's motion may carry the
// filter on to the span's end, seconds: longer than the reads of IMU
// drivers (0.1 to 0.2 s). Over a longer tail a motion caught at one point
// of an oscillation (a walker's step) would act as a steady acceleration;
// the tail is bridged instead.
constexpr double kMaxHold = 0.25;
// The time over which ImuPropagationState::turn_rate averages, seconds.
constexpr double kTurnAveraging = 0.5;

PoseBufferEntry pose_entry(double time, const ImuPropagationState& imu, const NominalState& x) {
  return {.time = time,
          .world_acceleration = imu.last_world_acceleration,
          .body_rate = imu.last_body_rate,
          .velocity = x.velocity,
          .attitude = with_nonnegative_w(x.attitude),
          .position = x.position};
}

// One walk through a scan: the filter, its inputs and the odometry cursor.
class ScanWalk {
 public:
  ScanWalk(ImuPropagationState& imu, Iekf& filter, const brisel::PredictionRequest& request,
           OdometryHooks& hooks, std::vector<PoseBufferEntry>& poses)
      : imu_(imu),
        filter_(filter),
        odom_(request.odom),
        hooks_(hooks),
        poses_(poses),
        own_start_(request.own_start) {}

  // Propagates by dt with the given inputs when dt > 0, then constrains with
  // `omega_constraint`. An error of the prediction leaves the filter as it was.
  void step(const Vec3& a, const Vec3& omega, double dt, const Vec3& omega_constraint) {
    if (!(dt > 0.0)) return;
    (void)predict_to(imu_, filter_, a, omega, dt);
    hooks_.constrain(filter_, omega_constraint);
  }

  // Fuses every unprocessed odometry message stamped at or before `limit`
  // that the hooks admit; a refused one does not even split a step.
  void fuse_until(double limit, const Vec3& a, const Vec3& omega, const Vec3& omega_constraint) {
    while (next_odom_ < odom_.size() && odom_[next_odom_].stamp.seconds() <= limit) {
      const brisel::OdomMessage& message = odom_[next_odom_];
      if (!hooks_.admit(filter_, message)) {
        ++next_odom_;
        continue;
      }
      const double dt = message.stamp.seconds() - filter_.time();
      if (dt > 0.0) {
        step(a, omega, dt, omega_constraint);
      } else if (dt < 0.0 && tavrine_core::should_log("skip_odom_non_positive_dt")) {
        platform::log::warn(kImuLogTarget, "Skipping odom fusion with non-positive dt: {:.6f}", dt);
      }
      hooks_.fuse(filter_, message);
      ++next_odom_;
    }
  }

  // Carries the filter across a gap in the IMU stream to `until` at constant
  // body velocity and rate (no IMU sample is integrated across it), fusing
  // the odometry due on the way at its stamps and recording a pose after
  // every step. A prediction that fails ends the bridge where it stands.
  void bridge(double until) {
    const double start = filter_.time();
    const double length = until - start;
    if (!(length > 0.0)) return;
    // Whole steps of at most kBridgeStep: no sliver of a step at the end.
    const double steps = std::clamp(std::ceil(length / kBridgeStep - 1e-9), 1.0, kMaxBridgeSteps);
    for (double k = 1.0; k <= steps; k += 1.0) {
      const double grid = k == steps ? until : start + length * (k / steps);
      for (;;) {
        const double now = filter_.time();
        double to = grid;
        if (next_odom_ < odom_.size()) {
          const double due = odom_[next_odom_].stamp.seconds();
          if (due > now && due < to) to = due;
        }
        const double dt = to - now;
        if (!(dt > 0.0)) break;
        const NominalState& x = filter_.state();
        // The measurements that keep the velocity in the body frame and the
        // body rate: the velocity turns with the platform, as a car's does
        // in a bend, by a world acceleration of ω × v.
        const Mat3 R = x.attitude.toRotationMatrix();
        imu_.last_body_rate = imu_.turn_rate;
        imu_.last_world_acceleration = (R * imu_.last_body_rate).cross(x.velocity);
        const Vec3 a =
            x.accelerometer_bias + R.transpose() * (imu_.last_world_acceleration - x.gravity);
        const Vec3 omega = imu_.last_body_rate + x.gyroscope_bias;
        Mat12 Q = process_noise(imu_);
        Q.block<3, 3>(noise::kGyroscope, noise::kGyroscope) =
            Mat3::Identity() * (kBridgeRate * kBridgeRate / dt);
        Q.block<3, 3>(noise::kAccelerometer, noise::kAccelerometer) =
            Mat3::Identity() * (kBridgeAcceleration * kBridgeAcceleration / dt);
        if (!filter_.predict(Q, a, omega, dt)) return;
        filter_.set_time(to);  // no rounding left over for another sliver
        hooks_.constrain(filter_, omega);
        poses_.push_back(pose_entry(to - own_start_, imu_, filter_.state()));
        fuse_until(to, a, omega, omega);
      }
    }
  }

 private:
  ImuPropagationState& imu_;
  Iekf& filter_;
  std::span<const brisel::OdomMessage> odom_;
  OdometryHooks& hooks_;
  std::vector<PoseBufferEntry>& poses_;
  double own_start_;
  std::size_t next_odom_ = 0;
};

}  // namespace

double scan_end_time(const brisel::PredictionRequest& request, LidarVendor vendor) noexcept {
  if (vendor == LidarVendor::Robosense || vendor == LidarVendor::NoTimestamp) {
    return request.latest_point_time;
  }
  return request.own_start + request.latest_point_time;
}

platform::Status propagate_scan(ImuPropagationState& imu, Iekf& filter,
                                const brisel::PredictionRequest& request, LidarVendor vendor,
                                OdometryHooks& hooks, std::vector<PoseBufferEntry>& poses) {
  poses.clear();
  if (!imu.initialised) return platform::Error("EKF not initialized");
  const double end = scan_end_time(request, vendor);
  const double k = 9.81 / imu.mean_initial_acceleration.norm();
  // A continued span starts where its last piece left the filter, at the
  // time it names; a whole one at time 0, its own start.
  if (!request.continued) filter.set_time(request.span_start);
  poses.reserve(request.imu.size() + 1);
  const double first_time = request.continued ? filter.time() - request.own_start : 0.0;
  poses.push_back(pose_entry(first_time, imu, filter.state()));

  ScanWalk walk(imu, filter, request, hooks, poses);
  brisel::ImuMessage left = imu.last_imu;
  Vec3 a_mid = Vec3::Zero();
  Vec3 omega_mid = Vec3::Zero();
  bool paired = false;
  Vec3 acceleration_sum = Vec3::Zero();
  double acceleration_count = 0.0;
  for (const brisel::ImuMessage& sample : request.imu) {
    if (!brisel::has_finite_motion(sample)) {
      if (tavrine_core::should_log("skip_imu_non_finite")) {
        platform::log::warn(kImuLogTarget, "Skipping IMU sample with non-finite values");
      }
      continue;
    }
    acceleration_sum += to_vec(sample.linear_acceleration) * k;
    acceleration_count += 1.0;
    const double t = sample.stamp.seconds();
    if (t - left.stamp.seconds() > brisel::kMaxImuInterval) {
      // A gap: the filter is carried across it, and the IMU is used again
      // from this sample on.
      walk.bridge(t);
      left = sample;
      continue;
    }
    if (left.stamp.seconds() == t) {
      // A driver that hands samples over in bursts shares stamps at its rate.
      if (tavrine_core::should_log("imu_same_stamp")) {
        platform::log::warn(kImuLogTarget, "Found the same stamps from IMU, skipping a msg");
      }
      left = sample;
      continue;
    }
    const Vec3 a = to_vec(sample.linear_acceleration);
    const Vec3 omega = to_vec(sample.angular_velocity);
    a_mid = (to_vec(left.linear_acceleration) + a) / 2.0 * k;
    omega_mid = (to_vec(left.angular_velocity) + omega) / 2.0;
    paired = true;

    walk.fuse_until(t, a_mid, omega_mid, omega);
    walk.step(a_mid, omega_mid, t - filter.time(), omega);

    const NominalState& x = filter.state();
    imu.last_body_rate = omega - x.gyroscope_bias;
    imu.turn_rate += (imu.last_body_rate - imu.turn_rate) *
                     std::min(1.0, (t - left.stamp.seconds()) / kTurnAveraging);
    imu.last_world_acceleration =
        x.attitude.toRotationMatrix() * (a * k - x.accelerometer_bias) + x.gravity;
    poses.push_back(pose_entry(t - request.own_start, imu, x));
    left = sample;
  }
  imu.last_imu = left;
  if (acceleration_count > 0.0 && (acceleration_sum / acceleration_count).allFinite()) {
    imu.scan_mean_acceleration = acceleration_sum / acceleration_count;
  }
  if (!paired) {
    // Without a pair the last sample itself is the best input: zeros would
    // mean a free fall until the end of the scan.
    a_mid = to_vec(left.linear_acceleration) * k;
    omega_mid = to_vec(left.angular_velocity);
  }
  if (request.leading) {
    // A leading piece ends at its last sample, the rest of the span follows;
    // its odometry is all stamped up to that sample, also where the samples
    // at its end were skipped.
    walk.fuse_until(std::numeric_limits<double>::infinity(), a_mid, omega_mid, omega_mid);
    return {};
  }
  if (end - left.stamp.seconds() > kMaxHold) {
    // The IMU fell silent before the end of the scan (or sent nothing for
    // it): the rest is bridged, not held at the last sample's motion.
    walk.bridge(end);
    return {};
  }
  walk.fuse_until(end, a_mid, omega_mid, omega_mid);
  double dt = end - filter.time();
  if (!(dt >= 0.0)) dt = 0.0;
  (void)predict_to(imu, filter, a_mid, omega_mid, dt);
  hooks.constrain(filter, omega_mid);
  return {};
}

platform::Status process_scan_imu(ImuPropagationState& imu, Iekf& filter,
                                  const brisel::PredictionRequest& request, LidarVendor vendor,
                                  OdometryHooks& hooks) {
  std::vector<PoseBufferEntry> poses;
  platform::Status status = propagate_scan(imu, filter, request, vendor, hooks, poses);
  if (!status.ok() || vendor == LidarVendor::NoTimestamp || request.points == nullptr) {
    return status;
  }
  const NominalState& x = filter.state();
  const Mat3 R_ext = x.extrinsic_rotation.toRotationMatrix();
  const DeskewFrame frame{.poses = poses,
                          .end_rotation_t = x.attitude.toRotationMatrix().transpose(),
                          .end_position = x.position,
                          .extrinsic_rotation = R_ext,
                          .extrinsic_rotation_t = R_ext.transpose(),
                          .extrinsic_translation = x.extrinsic_translation,
                          .point_time_offset = request.point_time_offset};
  deskew_points(frame, *request.points, request.full_cloud);
  return status;
}

}  // namespace tavrine_reg
