#include "imu/imu_initialise.hpp"

#include <cmath>
#include <limits>

#include "iekf/so3.hpp"
#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"
#include "tavrine_reg/initialisation_sample.hpp"

namespace tavrine_reg {
namespace {

Vec3 to_vec(const std::array<double, 3>& a) { return {a[0], a[1], a[2]}; }

// Initial covariance. A window at rest tells the gyroscope bias and the
// direction of gravity; one taken while moving tells neither, nor the
// velocity, and the covariance says so (see the header). Gravity's
// magnitude is known either way: only its direction is uncertain, across
// `up` (the unit gravity direction in the world).
Mat24 initial_covariance(bool moving, const Vec3& up) {
  Vec24 d;
  d.setOnes();
  d.segment<3>(slot::kGyroscopeBias).setConstant(0.0001);
  d.segment<3>(slot::kAccelerometerBias).setConstant(0.001);
  d.segment<3>(slot::kGravity).setConstant(kRestGravityVariance);
  if (!moving) return d.asDiagonal();
  d.segment<3>(slot::kVelocity).setConstant(kMovingVelocityStd * kMovingVelocityStd);
  d.segment<3>(slot::kGyroscopeBias).setConstant(kGyroscopeBiasStd * kGyroscopeBiasStd);
  Mat24 P = d.asDiagonal();
  const Mat3 across = Mat3::Identity() - up * up.transpose();
  P.block<3, 3>(slot::kGravity, slot::kGravity) += kMovingGravityStd * kMovingGravityStd * across;
  return P;
}

// Welford's running mean and sum of squared deviations of one vector.
struct Spread {
  Vec3 mean = Vec3::Zero();
  Vec3 m2 = Vec3::Zero();

  void add(const Vec3& x, double n) {
    const Vec3 before = x - mean;
    mean += before / n;
    m2 += before.cwiseProduct(x - mean);
  }
  // The largest per-axis standard deviation over n samples (0 for one).
  double largest_std(double n) const { return n > 1.0 ? std::sqrt(m2.maxCoeff() / n) : 0.0; }
};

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

WindowMotion judge_window(const Vec3& mean_a, double acceleration_std, double rate_std,
                          const Vec3& mean_w) noexcept {
  WindowMotion m;
  const double norm_a = mean_a.norm();
  // The spread in m/s², whatever unit the IMU reports in.
  const double a_std = acceleration_std * 9.81 / norm_a;
  m.moving =
      a_std > kRestAccelerationStd || rate_std > kRestRateStd || mean_w.norm() > kRestMeanRate;
  if (!m.moving) {
    m.gravity_reading = mean_a;
    return m;
  }
  // |ā| is gravity plus the platform's acceleration; only the unit is
  // kept: 1 g for an IMU that reports in g, 9.81 m/s² otherwise.
  const double unit = norm_a < std::sqrt(9.81) ? 1.0 : 9.81;
  m.gravity_reading = mean_a * (unit / norm_a);
  return m;
}

platform::Status imu_initialise(ImuPropagationState& imu,
                                std::span<const brisel::ImuMessage> samples, Iekf& filter) {
  // Running means and spreads over the usable samples: m₁ = x₁,
  // mₙ = mₙ₋₁ + (xₙ − mₙ₋₁)/n.
  Spread a_spread;
  Spread w_spread;
  const brisel::ImuMessage* last = nullptr;
  std::size_t n = 0;
  for (const brisel::ImuMessage& sample : samples) {
    if (!usable_for_initialisation(sample)) {
      warn_left_out_of_initialisation();
      continue;
    }
    ++n;
    const double count = static_cast<double>(n);
    a_spread.add(to_vec(sample.linear_acceleration), count);
    w_spread.add(to_vec(sample.angular_velocity), count);
    last = &sample;
  }
  if (last == nullptr) return platform::Error("IMU initialisation window has no usable sample");
  const Vec3& mean_a = a_spread.mean;
  const Vec3& mean_w = w_spread.mean;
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
  const double count = static_cast<double>(n);
  // Spreads that overflow are those of a moving window.
  double a_std = a_spread.largest_std(count);
  double w_std = w_spread.largest_std(count);
  if (!std::isfinite(a_std)) a_std = std::numeric_limits<double>::max();
  if (!std::isfinite(w_std)) w_std = std::numeric_limits<double>::max();
  const WindowMotion motion = judge_window(mean_a, a_std, w_std, mean_w);

  NominalState& x = filter.state();
  const RigidTransform pose = initial_imu_pose(imu);
  imu.mean_initial_acceleration = motion.gravity_reading;
  imu.started_moving = motion.moving;
  // A moving window's mean rate holds the turn: the bias is nearer zero.
  x.gyroscope_bias = motion.moving ? Vec3::Zero() : mean_w;
  x.extrinsic_translation = imu.extrinsic_translation;
  x.extrinsic_rotation = with_nonnegative_w(Quat(imu.extrinsic_rotation).normalized());
  x.attitude = pose.rotation;
  x.position = pose.translation;
  x.gravity = initial_rotation(imu) * (-9.81 * mean_a / norm_a);
  filter.set_covariance(initial_covariance(motion.moving, initial_rotation(imu) * mean_a / norm_a));
  imu.last_imu = *last;
  imu.initialised = true;
  filter.mark_initialised();
  if (motion.moving && tavrine_core::should_log("imu_init_moving")) {
    platform::log::info(kImuLogTarget,
                        "IMU initialisation window shows motion: velocity, gravity and "
                        "gyroscope bias start uncertain");
  }
  return {};
}

}  // namespace tavrine_reg
