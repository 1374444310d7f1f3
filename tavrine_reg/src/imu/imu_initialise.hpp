#pragma once

#include <span>

#include "brisel/messages.hpp"
#include "iekf/iekf.hpp"
#include "imu/imu_state.hpp"
#include "platform/error.hpp"

namespace tavrine_reg {

/// The IMU pose in the world frame that the initialisation sets, from the
/// configured transforms alone: attitude R_init = R_b·R_extᵀ and the position
/// that puts the base_link origin at the world origin.
RigidTransform initial_imu_pose(const ImuPropagationState& imu) noexcept;

/// Largest per-axis standard deviation of the acceleration (m/s², after
/// scaling to 9.81 at |ā|) in a window at rest. Sensor noise is 0.01–0.05
/// and an idling engine's vibration a little more; a walker's step or a
/// car's suspension swing by 0.5 and more.
inline constexpr double kRestAccelerationStd = 0.2;
/// Largest per-axis standard deviation of the rate (rad/s) at rest: noise
/// of 0.001–0.01, against the sway of a hand-held or turning rig.
inline constexpr double kRestRateStd = 0.02;
/// Largest mean rate (rad/s) at rest, 2.9°/s: above the bias of any gyroscope
/// fit for odometry, below a car's gentlest curve (5 m/s on a 100 m radius).
inline constexpr double kRestMeanRate = 0.05;
/// Variance of each gravity slot after a window at rest (m²/s⁴).
inline constexpr double kRestGravityVariance = 0.00001;
/// Standard deviation of the velocity (m/s, per axis) after a window in
/// motion: a car at speed, so that the first scans set it.
inline constexpr double kMovingVelocityStd = 10.0;
/// Standard deviation of the gyroscope bias (rad/s) after a window in
/// motion, whose mean rate says nothing of the bias: a MEMS gyroscope's.
inline constexpr double kGyroscopeBiasStd = 0.02;
/// Standard deviation (m/s², per axis across gravity) of the gravity
/// direction after a window in motion, whose mean holds the platform's
/// acceleration too. Scans correct it over the first seconds. It is not
/// the size of that acceleration (0.5 m/s² and more): the first
/// registrations, made while the velocity is still unknown, then swing
/// gravity by metres per second squared, and a start that loses a few
/// clouds after its seeds diverges by hundreds of metres.
inline constexpr double kMovingGravityStd = 0.05;

/// What a window tells of the platform's motion, and what follows for the
/// start.
struct WindowMotion {
  /// The window shows motion: an acceleration or rate spread beyond
  /// kRestAccelerationStd or kRestRateStd, or a mean rate beyond
  /// kRestMeanRate.
  bool moving = false;
  /// The reading that the propagation scales to 9.81 m/s²: ā at rest; when
  /// moving, ā scaled to the IMU's unit (1 g or 9.81 m/s², whichever |ā| is
  /// nearer in ratio), since its norm holds the platform's acceleration too.
  Vec3 gravity_reading = Vec3::Zero();
};

/// Judges a window from its mean acceleration (non-zero, IMU unit), the
/// largest per-axis standard deviations of its acceleration (IMU unit) and
/// rate (rad/s) and its mean rate.
WindowMotion judge_window(const Vec3& mean_a, double acceleration_std, double rate_std,
                          const Vec3& mean_w) noexcept;

/// Starts the filter from a window of samples and fixes the world frame:
/// origin at the base_link origin, axes along the base_link axes at this
/// moment (not levelled).
///
/// The attitude is R_init = R_b·R_extᵀ (IMU → LiDAR → base_link); the
/// position puts the base_link origin at the world origin; gravity is
/// R_init·(−9.81·ā/|ā|) for the mean acceleration ā. A window at rest
/// (`judge_window`) gives the gyroscope bias, the mean rate, and
/// P = diag(1 ×15, 1e-4 ×3, 1e-3 ×3, 1e-5 ×3). A window in motion gives a
/// gyroscope bias of zero, and P is wider where the window cannot tell:
/// velocity kMovingVelocityStd², gyroscope bias kGyroscopeBiasStd², and
/// gravity kMovingGravityStd² across its direction (its magnitude stays
/// known); the propagation's scale comes from the IMU's unit rather than
/// from |ā|. The velocity, accelerometer
/// bias and filter time keep their values.
///
/// Samples that `usable_for_initialisation` refuses (zero or non-finite
/// acceleration, non-finite rate) are left out of the means, with a
/// debounced Warn record; the last sample is the last usable one. Fails,
/// changing nothing, when no usable sample remains, when |ā| is below
/// kMinRestAcceleration or a mean is not finite: no gravity direction can be
/// taken from such a window, and the caller starts a fresh one. The caller
/// logs the error.
platform::Status imu_initialise(ImuPropagationState& imu,
                                std::span<const brisel::ImuMessage> samples, Iekf& filter);

}  // namespace tavrine_reg
