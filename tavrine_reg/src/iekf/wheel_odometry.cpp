#include "iekf/wheel_odometry.hpp"

#include <algorithm>
#include <cmath>

#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace tavrine_reg {
namespace {

using Tag = tavrine_core::KinematicModel::Tag;

bool positive_finite(double s) { return s > 0.0 && std::isfinite(s); }

// World axes of the velocity updates: the first `count` of x, y, z.
int measured_axes(Tag tag) {
  switch (tag) {
    case Tag::Full3D: return 3;
    case Tag::Holonomic2D: return 2;
    default: return 1;
  }
}

// σ² from the message: the largest linear variance on the twist diagonal,
// NaN entries passed over, at least 0.001.
double message_variance(const brisel::OdomMessage& message) {
  double variance = 0.001;
  for (std::size_t i : {0u, 7u, 14u}) {
    const double v = message.twist_covariance[i];
    if (!std::isnan(v)) variance = std::max(variance, v);
  }
  return variance;
}

// Columns of M = R_ext·R_bᵀ: the base_link axes in IMU coordinates.
Mat3 base_link_axes(const Iekf& filter) {
  return filter.state().extrinsic_rotation.toRotationMatrix() *
         filter.base_link().rotation.toRotationMatrix().transpose();
}

}  // namespace

WheelMeasurement wheel_measurement(const Iekf& filter, const brisel::OdomMessage& message,
                                   const tavrine_core::KinematicModel& model,
                                   std::optional<double> wheel_variance, const Vec3& body_rate) {
  const double d = std::max(message.stamp.seconds() - filter.time(), 0.0);
  const double variance = wheel_variance ? *wheel_variance : message_variance(message);
  const Vec3 twist(message.twist_linear[0], message.twist_linear[1], message.twist_linear[2]);
  const Mat3 M = base_link_axes(filter);
  const Vec3 lever = filter.state().extrinsic_translation - M * filter.base_link().translation;
  const Vec3 imu_velocity = M * twist - body_rate.cross(lever);
  return {.z_world = filter.state().attitude.toRotationMatrix() * imu_velocity,
          .axes = measured_axes(model.tag),
          .nu = (1.0 + 5.0 * d) * variance};
}

void fuse_wheel_odometry(Iekf& filter, const brisel::OdomMessage& message,
                         const tavrine_core::KinematicModel& model,
                         std::optional<double> wheel_variance, const Vec3& body_rate) {
  if (!filter.initialised()) return;
  const double t = message.stamp.seconds();
  if (t < filter.time()) {
    if (tavrine_core::should_log("odometry_msg_older_than_filter")) {
      platform::log::warn(kIekfLogTarget,
                          "Odometry message time {} is older than filter time {}. Skipping.", t,
                          filter.time());
    }
    return;
  }
  const WheelMeasurement m = wheel_measurement(filter, message, model, wheel_variance, body_rate);
  filter.set_time(t);
  for (int axis = 0; axis < m.axes; ++axis) velocity_update(filter, axis, m.z_world[axis], m.nu);
}

void velocity_update(Iekf& filter, int axis, double z, double nu) {
  const int f = slot::kVelocity + axis;
  const Mat24& P = filter.covariance();
  const double S = P(f, f) + nu;
  if (!positive_finite(S)) {
    platform::log::warn(kIekfLogTarget, "Invalid innovation variance in velocity[{}] correction",
                        axis);
    return;
  }
  const double y = z - filter.state().velocity[axis];
  const Vec24 K = P.col(f) / S;
  const double step = K[f] * y;
  NominalState next = filter.state();
  next.velocity[axis] += step;
  // Only v_i moves, so P follows the gain that was applied, K_f on slot f
  // alone (Joseph form): row and column f shrink by (1 − K_f), the rest of
  // P stays. The full P − K·P[f, :] would claim that attitude, biases and
  // gravity were corrected too, and the constraints would then trust them.
  const double keep = 1.0 - K[f];
  Mat24 updated = P;
  updated.row(f) *= keep;
  updated.col(f) *= keep;
  updated(f, f) = keep * keep * P(f, f) + nu * K[f] * K[f];
  // A non-finite gain or step leaves a non-finite state or P: apply refuses it.
  if (!filter.apply(next, updated)) {
    platform::log::warn(kIekfLogTarget, "NaN in velocity[{}] update", axis);
  }
}

void apply_kinematic_constraints(Iekf& filter, const tavrine_core::KinematicModel& model,
                                 const Vec3& omega, double sigma) {
  if (model.tag == Tag::Full3D) return;
  const NominalState& x = filter.state();
  const Mat3 M = base_link_axes(filter);
  const Mat3 R = x.attitude.toRotationMatrix();
  const Vec3 lever = model.tag == Tag::Ackermann
                         ? model.imu_to_rear_axle
                         : Vec3(x.extrinsic_translation - M * filter.base_link().translation);
  // Velocity of the lever point in IMU axes.
  const Vec3 u = R.transpose() * x.velocity + omega.cross(lever);

  // Lateral (base_link y) and vertical (z), or only vertical; all Jacobians
  // and innovations from the state before the first update.
  const int first_axis = model.tag == Tag::Holonomic2D ? 2 : 1;
  Vec24 h[2];
  double y[2];
  int count = 0;
  for (int k = first_axis; k < 3; ++k, ++count) {
    const Vec3 n = M.col(k);
    h[count].setZero();
    h[count].segment<3>(slot::kVelocity) = R * n;
    y[count] = -n.dot(u);
  }
  for (int i = 0; i < count; ++i) constraint_update(filter, h[i], y[i], sigma * sigma);
}

void constraint_update(Iekf& filter, const Vec24& h, double y, double nu) {
  const Mat24& P = filter.covariance();
  const Vec24 PH = P * h;
  const double S = h.dot(PH) + nu;
  if (!positive_finite(S)) {
    platform::log::warn(kIekfLogTarget, "Invalid innovation variance in kinematic constraint");
    return;
  }
  Vec24 K = PH / S;
  K.head<6>().setZero();  // a constraint never moves position or attitude
  const double norm = K.norm();
  constexpr double kMaxGainNorm = 0.8;
  if (norm > kMaxGainNorm) K *= kMaxGainNorm / norm;
  const NominalState next = boxplus(filter.state(), K * y);
  // Joseph form, valid for any gain: A·P·Aᵀ + ν·K·Kᵀ with A = I − K·hᵀ.
  const Mat24 A = Mat24::Identity() - K * h.transpose();
  const Mat24 AP = A * P;
  const Mat24 updated = AP * A.transpose() + nu * K * K.transpose();
  if (!filter.apply(next, updated) && tavrine_core::should_log("skip_constraint_non_finite")) {
    platform::log::warn(kIekfLogTarget,
                        "Skipping a kinematic constraint that gives a non-finite state");
  }
}

}  // namespace tavrine_reg
