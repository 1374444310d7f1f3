#include "imu/imu_initialise.hpp"

#include <cmath>

#include "iekf/so3.hpp"
#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"
#include "tavrine_reg/initialisation_sample.hpp"

namespace tavrine_reg {
namespace {

Vec3 to_vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

// Initial variances per error-state slot.
Mat24 initial_covariance() {
  Vec24 d;
  d.setOnes();
  d.segment<3>(slot::kGyroscopeBias).setConstant(0.0001);
  d.segment<3>(slot::kAccelerometerBias).setConstant(0.001);
  d.segment<3>(slot::kGravity).setConstant(0.00001);
  return d.asDiagonal();
}

// R_init = R_b·R_extᵀ: IMU → LiDAR → base_link, which is the world then.
Mat3 initial_rotation(const ImuPropagationState& imu) {
  return imu.base_link_inverse_rotation.transpose() * imu.extrinsic_rotation.transpose();
}

}  // namespace

bool usable_for_initialisation(const brisel::ImuMessage& sample) noexcept {
  return brisel::has_finite_motion(sample) &&
         to_vec(sample.linear_acceleration).norm() >= kMinRestAcceleration;
}

void warn_left_out_of_initialisation() {
  if (tavrine_core::should_log("imu_init_sample_left_out")) {
    platform::log::warn(kImuLogTarget,
                        "IMU sample left out of the initialisation: zero or non-finite "
                        "acceleration, or non-finite angular velocity");
  }
}

RigidTransform initial_imu_pose(const ImuPropagationState& imu) noexcept {
  const Mat3 R_init = initial_rotation(imu);
  const Mat3& R_ext = imu.extrinsic_rotation;
  RigidTransform pose;
  pose.rotation = with_nonnegative_w(Quat(R_init).normalized());
  // The base_link origin, t_bi in LiDAR and R_ext·t_bi + t_ext in IMU
  // coordinates, lies at the world origin.
  pose.translation =
      -R_init * (R_ext * imu.base_link_inverse_translation + imu.extrinsic_translation);
  return pose;
}

platform::Status imu_initialise(ImuPropagationState& imu,
                                std::span<const brisel::ImuMessage> samples, Iekf& filter) {
  // Running means over the usable samples: m₁ = x₁, mₙ = mₙ₋₁ + (xₙ − mₙ₋₁)/n.
  Vec3 mean_a = Vec3::Zero();
  Vec3 mean_w = Vec3::Zero();
  const brisel::ImuMessage* last = nullptr;
  std::size_t n = 0;
  for (const brisel::ImuMessage& sample : samples) {
    if (!usable_for_initialisation(sample)) {
      warn_left_out_of_initialisation();
      continue;
    }
    const Vec3 a = to_vec(sample.linear_acceleration);
    const Vec3 w = to_vec(sample.angular_velocity);
    ++n;
    const double count = static_cast<double>(n);
    mean_a += (a - mean_a) / count;
    mean_w += (w - mean_w) / count;
    last = &sample;
  }
  if (last == nullptr) return platform::Error("IMU initialisation window has no usable sample");
  const double norm_a = mean_a.norm();
  if (!mean_a.allFinite() || !mean_w.allFinite()) {
    return platform::Error("IMU initialisation window has a non-finite mean");
  }
  // Readings that all but cancel each other leave no direction to trust,
  // and a scale 9.81/|ā| that would blow up every later acceleration.
  if (!(norm_a >= kMinRestAcceleration) || !std::isfinite(norm_a)) {
    return platform::Error(
        "IMU initialisation window has no mean acceleration to take gravity from");
  }

  NominalState& x = filter.state();
  const RigidTransform pose = initial_imu_pose(imu);
  imu.mean_initial_acceleration = mean_a;
  x.gyroscope_bias = mean_w;
  x.extrinsic_translation = imu.extrinsic_translation;
  x.extrinsic_rotation = with_nonnegative_w(Quat(imu.extrinsic_rotation).normalized());
  x.attitude = pose.rotation;
  x.position = pose.translation;
  x.gravity = initial_rotation(imu) * (-9.81 * mean_a / norm_a);
  filter.set_covariance(initial_covariance());
  imu.last_imu = *last;
  imu.initialised = true;
  filter.mark_initialised();
  return {};
}

}  // namespace tavrine_reg
