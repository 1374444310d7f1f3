/*
 * Turns the settings and the two configured transforms into the starting IMU state, then drives
 * the filter's prediction steps from it. The state built here leaves `initialised` false, so
 * `predict_to` returns an error until `imu_initialise` has succeeded.
 */
#include "imu/imu_state.hpp"

#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace tavrine_reg {

ImuPropagationState init_imu_state(const tavrine_core::Settings& settings,
                                   const RigidTransform& extrinsic,
                                   const RigidTransform& base_link) {
  ImuPropagationState imu;
  imu.wheel_variance = settings.wheel.covariance;
  imu.last_imu.orientation = {0.0, 0.0, 0.0, 0.0};  // all zero until initialised
  imu.extrinsic_translation = extrinsic.translation;
  imu.extrinsic_rotation = extrinsic.rotation.toRotationMatrix();
  // A rotation's transpose is its inverse, so these two lines invert the whole pose: with a 90°
  // yaw and translation (1, 0, 0), the inverse translation is (0, 1, 0).
  const Mat3 Rb_t = base_link.rotation.toRotationMatrix().transpose();
  imu.base_link_inverse_rotation = Rb_t;
  imu.base_link_inverse_translation = -Rb_t * base_link.translation;
  imu.gyroscope_bias_noise = settings.imu.covariance_gyroscope_bias;
  imu.accelerometer_bias_noise = settings.imu.covariance_acceleration_bias;
  imu.accelerometer_noise = settings.imu.covariance_acceleration;
  imu.gyroscope_noise = settings.imu.covariance_gyroscope;
  return imu;
}

Mat12 process_noise(const ImuPropagationState& imu) noexcept {
  // The blocks assigned below cover only the diagonal; the zero fill keeps the four noise sources
  // uncorrelated.
  Mat12 Q = Mat12::Zero();
  Q.block<3, 3>(noise::kGyroscope, noise::kGyroscope) = imu.gyroscope_noise.asDiagonal();
  Q.block<3, 3>(noise::kAccelerometer, noise::kAccelerometer) =
      imu.accelerometer_noise.asDiagonal();
  Q.block<3, 3>(noise::kGyroscopeBias, noise::kGyroscopeBias) =
      imu.gyroscope_bias_noise.asDiagonal();
  Q.block<3, 3>(noise::kAccelerometerBias, noise::kAccelerometerBias) =
      imu.accelerometer_bias_noise.asDiagonal();
  return Q;
}

platform::Status predict_to(const ImuPropagationState& imu, Iekf& filter, const Vec3& a,
                            const Vec3& omega, double dt) {
  const Mat12 Q = process_noise(imu);
  // Checked before `predict`, so an uninitialised call leaves the filter untouched.
  if (!imu.initialised) return platform::Error("EKF not initialized");
  if (!filter.predict(Q, a, omega, dt)) {
    // Debouncing limits only the log record; the error is returned on every failed step.
    if (tavrine_core::should_log("skip_prediction_non_finite")) {
      platform::log::warn(kIekfLogTarget,
                          "Skipping a prediction that gives a non-finite state (dt {:.6f})", dt);
    }
    return platform::Error("Prediction gave a non-finite state");
  }
  return {};
}

}  // namespace tavrine_reg
