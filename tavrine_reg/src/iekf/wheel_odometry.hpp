#pragma once

// Scalar updates that complement the IMU propagation: wheel-odometry velocity
// updates along the world axes the vehicle model measures, and zero-velocity
// pseudo-measurements along the base_link axes in which the vehicle cannot
// move. Rejected updates are logged at Warn (target tavrine_reg::iekf) and
// change nothing. Which readings are fused at all is the hooks' decision
// (`WheelReadingGate`), taken before the propagation reaches their stamps.

#include <optional>

#include "brisel/messages.hpp"
#include "iekf/iekf.hpp"
#include "iekf/wheel_reading_gate.hpp"
#include "imu/odometry_hooks.hpp"
#include "tavrine_core/setting_enums.hpp"

namespace tavrine_reg {

/// A reading as the velocity updates take it.
struct WheelMeasurement {
  Vec3 z_world;  ///< z = R·(M·twist − ω × r): the IMU's velocity the reading gives, world axes, m/s
  int axes;   ///< the first `axes` of world x, y, z are measured
  double nu;  ///< noise variance (1 + 5·d)·σ², m²/s²
};

/// The measurement of `message` for `filter` under `model`: the world axes
/// Full3D x, y, z; Holonomic2D x, y; Differential and Ackermann x. d is the
/// message's lead over the filter time (0 when it lies behind); σ² is
/// `wheel_variance` when given, else the largest linear variance of the
/// message (NaN entries passed over), at least 0.001. The twist is the
/// base_link's velocity in base_link axes (M = R_ext·R_bᵀ turns them into
/// IMU axes); the filter's velocity is the IMU's, which differs from it by
/// ω × r, r = t_ext − M·t_b the base_link origin in IMU axes and ω
/// `body_rate` (rad/s, IMU axes, gyroscope bias removed). A car with its IMU
/// 1.2 m ahead of the rear axle turning at 0.5 rad/s moves it 0.6 m/s
/// sideways: taken for the IMU's own, that error leaks into the measured
/// world axis and swamps the dead reckoning while the LiDAR is silent.
WheelMeasurement wheel_measurement(const Iekf& filter, const brisel::OdomMessage& message,
                                   const tavrine_core::KinematicModel& model,
                                   std::optional<double> wheel_variance, const Vec3& body_rate);

/// Fuses the linear twist of `message` (base_link velocity in base_link axes,
/// m/s) into the world velocity: one `velocity_update` per measured world
/// axis of `wheel_measurement`. Moves the filter time to the message's time.
/// Ignored before the IMU initialisation; a message older than the filter
/// time is skipped with a debounced Warn record. Not gated: the propagation
/// asks the hooks first.
void fuse_wheel_odometry(Iekf& filter, const brisel::OdomMessage& message,
                         const tavrine_core::KinematicModel& model,
                         std::optional<double> wheel_variance, const Vec3& body_rate);

/// Scalar update of world velocity component `axis` (0–2) with measurement
/// `z` (m/s) and noise variance `nu`: only that velocity component of the
/// nominal state moves, by K_f·y with K_f = P[f, f]/S, S = P[f, f] + ν, and
/// P follows that gain alone: row and column f shrink by 1 − K_f, P[f, f]
/// becomes (1 − K_f)²·P[f, f] + ν·K_f², the rest stays. An update with a
/// non-positive or non-finite S, or whose result would not be finite, is
/// skipped with a Warn record.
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

/// The odometry hooks of the propagation for one vehicle model. Made for one
/// prediction; `gate` outlives it and carries the readings across scans.
/// Readings are judged and fused with the body rate at the filter's time:
/// `body_rate` (the last sample's, bias removed) until the first step, then
/// the rate each constraint gets, bias removed (a step to a reading's stamp
/// ends with a constraint).
class WheelOdometry final : public OdometryHooks {
 public:
  WheelOdometry(const tavrine_core::KinematicModel& model, double constraint_std,
                std::optional<double> wheel_variance, WheelReadingGate& gate, const Vec3& body_rate)
      : model_(model),
        sigma_(constraint_std),
        wheel_variance_(wheel_variance),
        gate_(gate),
        body_rate_(body_rate) {}

  void constrain(Iekf& filter, const Vec3& omega) override {
    body_rate_ = omega - filter.state().gyroscope_bias;
    apply_kinematic_constraints(filter, model_, omega, sigma_);
  }
  bool admit(const Iekf& filter, const brisel::OdomMessage& message) override {
    return gate_.admit(filter, message, model_, wheel_variance_, body_rate_);
  }
  void fuse(Iekf& filter, const brisel::OdomMessage& message) override {
    const Vec3 before = filter.state().velocity;
    fuse_wheel_odometry(filter, message, model_, wheel_variance_, body_rate_);
    gate_.pulled(message.stamp.seconds(), filter.state().velocity - before);
  }

 private:
  tavrine_core::KinematicModel model_;
  double sigma_;
  std::optional<double> wheel_variance_;
  WheelReadingGate& gate_;
  Vec3 body_rate_;  ///< rad/s, IMU axes
};

}  // namespace tavrine_reg
