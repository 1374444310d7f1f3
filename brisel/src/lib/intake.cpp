// The three intake operations: they run on the caller's thread and never wait
// for queue space.

#include <fmt/format.h>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "brisel/preprocessor.hpp"
#include "lib/preprocessor_state.hpp"
#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace brisel {
namespace {

namespace ch = platform::channel;
using tavrine_core::MadgwickSetting;

constexpr const char* kTarget = "brisel";
constexpr double kDegreesPerRadian = 57.29577951308232;

// Process-wide: every Handle draws its scan numbers from this one sequence.
std::atomic<std::uint64_t> scan_counter{1};

// Double to single precision without undefined behaviour: beyond the float
// range gives the infinity of that sign (as IEEE rounding would), NaN stays NaN.
float to_float(double value) noexcept {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (value > kMax || value < -kMax) {
    // Halfway between FLT_MAX and the next power of two still rounds down.
    constexpr double kOverflow = 0x1.ffffffp127;
    const float limit = std::abs(value) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::max();
    return value < 0.0 ? -limit : limit;
  }
  return static_cast<float>(value);
}

void offer_queue_state(Preprocessor& pre, std::string text) {
  if (pre.last_queue_state == text) return;
  if (!tavrine_core::should_log("pointcloud_preproc_queue_state_change")) return;
  platform::log::warn(kTarget, "{}", text);
  pre.last_queue_state = std::move(text);
}

// The AHRS filter's gravity-free acceleration in m/s², from its state after
// the latest step.
std::array<double, 3> ahrs_linear_acceleration(const tavrine_core::AhrsFilter& ahrs,
                                               double gravity) {
  const Eigen::Vector3f g = ahrs.gravity();
  const Eigen::Vector3f& a = ahrs.accelerometer();
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i) out[static_cast<std::size_t>(i)] = double{a[i] - g[i]} * gravity;
  return out;
}

std::optional<ImuMessage> push_imu_step(Preprocessor& pre, ImuMessage imu) {
  const double t = imu.stamp.seconds();
  // Every sample received moves the clock, whether or not the queue takes it.
  pre.imu_clock->add(t);
  const double dt = t - pre.last_imu_stamp;
  pre.last_imu_stamp = t;

  Eigen::Vector3d gyro(imu.angular_velocity[0], imu.angular_velocity[1], imu.angular_velocity[2]);
  Eigen::Vector3d acc(imu.linear_acceleration[0], imu.linear_acceleration[1],
                      imu.linear_acceleration[2]);
  if (pre.calibrator) {
    const auto corrected = pre.calibrator->process(gyrotrim::ImuRecord::from_vectors(acc, gyro));
    if (!corrected) return std::nullopt;  // consumed by the gyroscope calibration
    gyro = corrected->angular_velocity;
    acc = corrected->linear_acceleration;
  }

  // The copy for the estimator keeps the measured specific force: the
  // estimator adds gravity itself, so a gravity-free acceleration would make
  // a platform at rest fall. The returned message carries the full rewrite.
  ImuMessage queued = imu;
  if (pre.ahrs_method != MadgwickSetting::Disable) {
    Eigen::Vector3f gyro_dps;
    Eigen::Vector3f acc_g;
    for (int i = 0; i < 3; ++i) {
      gyro_dps[i] = to_float(gyro[i] * kDegreesPerRadian);
      acc_g[i] = to_float(acc[i] / pre.gravity);
    }
    pre.ahrs.update_no_magnetometer(gyro_dps, acc_g, to_float(dt));
    const bool orientation = pre.ahrs_method != MadgwickSetting::FilterAccelerationOnly;
    const bool acceleration = pre.ahrs_method != MadgwickSetting::CreateOrientationOnly;
    if (orientation) {
      const tavrine_core::AhrsQuaternion& q = pre.ahrs.quaternion();
      imu.orientation = {q.w, q.x, q.y, q.z};
      queued.orientation = imu.orientation;
    }
    if (acceleration) imu.linear_acceleration = ahrs_linear_acceleration(pre.ahrs, pre.gravity);
  }

  const ch::SendStatus sent = pre.imu_sender.try_send(queued);
  // Rung whether or not the queue took it: a full queue wants the worker too.
  if (pre.doorbell) pre.doorbell->ring();
  switch (sent) {
    case ch::SendStatus::Sent: return imu;
    case ch::SendStatus::Full:
      if (tavrine_core::should_log("drop_imu_queue_full")) {
        platform::log::warn(kTarget, "Dropping IMU message: IMU queue is full");
      }
      return std::nullopt;
    case ch::SendStatus::Disconnected: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t push_pointcloud(Preprocessor& pre, PointCloud2Message cloud) {
  const std::uint64_t n = scan_counter.fetch_add(1);
  const std::size_t capacity = pre.pointcloud_capacity;
  // Recorded for a cloud the queue turns away too: it still tells how the
  // LiDAR's clock runs against the IMU's.
  const CloudArrival arrival = pre.imu_clock->cloud_came(n, cloud.stamp.seconds());
  PointCloudItem item{std::move(cloud), n, arrival};
  switch (pre.pointcloud_sender.try_send(item)) {
    case ch::SendStatus::Sent: {
      const std::uint64_t occ = pre.occupancy->fetch_add(1) + 1;
      // Above three quarters of the capacity; occ stays far below 2^62.
      if (occ * 4 > std::uint64_t{capacity} * 3) {
        offer_queue_state(
            pre, fmt::format("Pointcloud preprocessing queue is more than 75% full ({}/{})", occ,
                             capacity));
      } else {
        pre.last_queue_state.reset();
      }
      break;
    }
    case ch::SendStatus::Full:
      offer_queue_state(pre, fmt::format("Dropping pointcloud: preprocessing queue is full ({}/{})",
                                         capacity, capacity));
      break;
    case ch::SendStatus::Disconnected:
      platform::log::error(kTarget,
                           "Error sending pointcloud: preprocessing pipeline is disconnected");
      break;
  }
  return n;
}

std::optional<ImuMessage> push_imu(Preprocessor& pre, ImuMessage imu) {
  pre.timing_set.start("imu_pre");
  std::optional<ImuMessage> out = push_imu_step(pre, std::move(imu));
  (void)pre.timing_set.stop("imu_pre");  // started just above: cannot be missing
  return out;
}

void push_odom(Preprocessor& pre, const OdomMessage& odom) {
  OdomMessage copy = odom;
  const ch::SendStatus sent = pre.odom_sender.try_send(copy);
  if (pre.doorbell) pre.doorbell->ring();
  switch (sent) {
    case ch::SendStatus::Sent: break;
    case ch::SendStatus::Full:
      if (tavrine_core::should_log("drop_odom_queue_full")) {
        platform::log::warn(kTarget, "Dropping odometry message: odometry queue is full");
      }
      break;
    case ch::SendStatus::Disconnected:
      platform::log::error(kTarget,
                           "Error while sending odom message to sync worker: disconnected");
      break;
  }
}

}  // namespace brisel
