#pragma once

// The IMU side of the registration state: configured transforms, process
// noise, the last sample of the previous frame and the last processed rate
// and acceleration.

#include <optional>

#include "brisel/messages.hpp"
#include "iekf/iekf.hpp"
#include "platform/error.hpp"
#include "tavrine_core/settings.hpp"

namespace tavrine_reg {

/// Log target of the IMU initialisation and propagation.
inline constexpr const char* kImuLogTarget = "tavrine_reg::imu";

struct ImuPropagationState {
  /// wheel.covariance; unset when the key is absent.
  std::optional<double> wheel_variance;
  /// The last sample of the previous frame (or of the initialisation window);
  /// the first interval of the next frame starts from it.
  brisel::ImuMessage last_imu;
  /// The reading of gravity the initialisation took, as the IMU reports
  /// it: the window's mean acceleration at rest (WindowMotion). The
  /// propagation scales accelerations by 9.81 over its norm.
  Vec3 mean_initial_acceleration = Vec3::Zero();
  /// The initialisation window showed motion (WindowMotion::moving).
  bool started_moving = false;
  Vec3 extrinsic_translation = Vec3::Zero();           ///< LiDAR origin, IMU frame, m
  Mat3 extrinsic_rotation = Mat3::Identity();          ///< LiDAR → IMU
  Vec3 base_link_inverse_translation = Vec3::Zero();   ///< −R_bᵀ·t_b
  Mat3 base_link_inverse_rotation = Mat3::Identity();  ///< R_bᵀ
  /// Rate of the last processed sample minus the gyroscope bias, rad/s.
  Vec3 last_body_rate = Vec3::Zero();
  /// The body rate averaged over the last half second or so (each sample
  /// weighs by its interval over kTurnAveraging), rad/s: the platform's
  /// turn without the sway of a hand or a gait, which a gap in the IMU
  /// stream is bridged with.
  Vec3 turn_rate = Vec3::Zero();
  /// The mean acceleration a·k of the last scan's samples (IMU frame, m/s²,
  /// biases not subtracted): the reading of gravity a new map is levelled
  /// by, as a start in motion levels its first; zero before any sample.
  Vec3 scan_mean_acceleration = Vec3::Zero();
  /// R·(a·k − b_a) + g for the last processed sample, m/s².
  Vec3 last_world_acceleration = Vec3::Zero();
  /// Diagonals of the process noise, variances as configured (not squared).
  Vec3 gyroscope_bias_noise = Vec3::Zero();
  Vec3 accelerometer_bias_noise = Vec3::Zero();
  Vec3 accelerometer_noise = Vec3::Zero();
  Vec3 gyroscope_noise = Vec3::Zero();
  bool initialised = false;
};

/// The IMU state before initialisation, from the settings (noise, wheel
/// variance), the LiDAR-to-IMU `extrinsic` and the pose of the LiDAR in the
/// base_link frame.
ImuPropagationState init_imu_state(const tavrine_core::Settings& settings,
                                   const RigidTransform& extrinsic,
                                   const RigidTransform& base_link);

/// The 12×12 process noise: block-diagonal gyroscope, accelerometer,
/// gyroscope-bias and accelerometer-bias noise, in the order of `noise`.
Mat12 process_noise(const ImuPropagationState& imu) noexcept;

/// One prediction step of `filter` with the process noise of `imu`. Errors:
/// "EKF not initialized" before the IMU initialisation; "Prediction gave a
/// non-finite state" when the step was not applied (also logged at Warn,
/// debounced).
platform::Status predict_to(const ImuPropagationState& imu, Iekf& filter, const Vec3& a,
                            const Vec3& omega, double dt);

}  // namespace tavrine_reg
