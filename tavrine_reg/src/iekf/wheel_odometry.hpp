#pragma once

// Scalar updates that complement the IMU propagation: wheel-odometry velocity
// updates along the world axes the vehicle model measures, and zero-velocity
// pseudo-measurements along the base_link axes in which the vehicle cannot
// move. Rejected updates are logged at Warn (target tavrine_reg::iekf) and
// change nothing.

#include <optional>

#include "brisel/messages.hpp"
#include "iekf/iekf.hpp"
#include "imu/odometry_hooks.hpp"
#include "tavrine_core/setting_enums.hpp"

namespace tavrine_reg {

/// Fuses the linear twist of `message` (base_link velocity in base_link axes,
/// m/s) into the world velocity: z = R·R_ext·R_bᵀ·twist, one
/// `velocity_update` per world axis of `model` (Full3D x, y, z; Holonomic2D
/// x, y; Differential and Ackermann x), with variance (1 + 5·d)·σ², d the
/// message's lead over the filter time. σ² is `wheel_variance` when given,
/// else the largest linear variance of the message (NaN entries passed
/// over), at least 0.001. Moves the filter time to the message's time.
/// Ignored before the IMU initialisation; a message older than the filter
/// time is skipped with a debounced Warn record.
void fuse_wheel_odometry(Iekf& filter, const brisel::OdomMessage& message,
                         const tavrine_core::KinematicModel& model,
                         std::optional<double> wheel_variance);

/// Scalar update of world velocity component `axis` (0–2) with measurement
/// `z` (m/s) and noise variance `nu`: only that velocity component of the
/// nominal state moves; P ← P − K·P[f, :] with K = P[:, f]/S. Gated on the
/// innovation y = z − v: when y² > 10.83·S (the 99.9 % point of a chi-square
/// with one degree of freedom) the reading is taken for an outlier and
/// skipped with a Warn record debounced under "odom_velocity_outlier". Each
/// axis is gated on its own, so an outlier on one axis leaves the others'
/// updates alone. An update whose result would not be finite is skipped.
void velocity_update(Iekf& filter, int axis, double z, double nu);

/// Zero-velocity pseudo-measurements of the lever point (the rear axle for
/// Ackermann, else the base_link origin) along the base_link axes the model
/// constrains: lateral then vertical for Differential and Ackermann,
/// vertical for Holonomic2D, none for Full3D. `omega` is a measured rate
/// (rad/s, IMU frame); `sigma` the deviation of the constraint (m/s).
void apply_kinematic_constraints(Iekf& filter, const tavrine_core::KinematicModel& model,
                                 const Vec3& omega, double sigma);

/// Scalar update with Jacobian `h` (only the velocity slots nonzero in
/// practice), innovation `y` and noise variance `nu`. The gain leaves
/// position and attitude alone and is scaled down to norm 0.8 when larger;
/// P takes the Joseph form with the final gain. An update whose result
/// would not be finite is skipped with a debounced Warn record.
void constraint_update(Iekf& filter, const Vec24& h, double y, double nu);

/// The odometry hooks of the propagation for one vehicle model.
class WheelOdometry final : public OdometryHooks {
 public:
  WheelOdometry(const tavrine_core::KinematicModel& model, double constraint_std,
                std::optional<double> wheel_variance)
      : model_(model), sigma_(constraint_std), wheel_variance_(wheel_variance) {}

  void constrain(Iekf& filter, const Vec3& omega) override {
    apply_kinematic_constraints(filter, model_, omega, sigma_);
  }
  void fuse(Iekf& filter, const brisel::OdomMessage& message) override {
    fuse_wheel_odometry(filter, message, model_, wheel_variance_);
  }

 private:
  tavrine_core::KinematicModel model_;
  double sigma_;
  std::optional<double> wheel_variance_;
};

}  // namespace tavrine_reg
