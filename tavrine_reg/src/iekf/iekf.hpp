#pragma once

// The iterated error-state Kalman filter record: nominal state, 24×24
// covariance P over the error-state slots, filter time, the base_link
// transform and the buffers that the prediction and the measurement updates
// reuse. It has no lock: it lives inside the registration state and is only
// touched while that state's mutex is held.

#include <Eigen/Core>

#include "iekf/state.hpp"

namespace tavrine_reg {

/// Log target of the filter's updates.
inline constexpr const char* kIekfLogTarget = "tavrine_reg::iekf";

/// Process Jacobian F_x of the error state at `x` for the measured
/// acceleration `a` (m/s², already scaled): nonzero blocks
///   position × velocity = I,  attitude × gyroscope bias = −I,
///   velocity × attitude = −R·[a − b_a]×,  velocity × accelerometer bias = −R,
///   velocity × gravity = I.
/// The attitude-on-attitude coupling −[ω − b_g]× is left out (first order in
/// the step), which is why the rate does not enter.
Mat24 state_jacobian(const NominalState& x, const Vec3& a) noexcept;

/// Noise Jacobian F_w at `x` (inputs in the order of `noise`): attitude ×
/// gyroscope noise = −I, velocity × accelerometer noise = −R, gyroscope bias ×
/// its noise = I, accelerometer bias × its noise = I.
Mat24x12 noise_jacobian(const NominalState& x) noexcept;

/// Storage of the point-to-plane correction, grown when a scan needs more
/// rows and otherwise reused. Only the first 12 columns of a measurement
/// Jacobian can be nonzero (the residuals depend on position and attitude;
/// the extrinsic columns stay zero), so H is m × 12.
struct MeasurementBuffers {
  /// Columns the gain has room for at construction.
  static constexpr Eigen::Index kInitialGainColumns = 10000;

  Eigen::VectorXd z;                                   ///< residuals; rows >= m
  Eigen::Matrix<double, Eigen::Dynamic, 12> H;         ///< Jacobian rows; rows >= m
  Eigen::Matrix<double, kStateDim, Eigen::Dynamic> K;  ///< gain; use K.leftCols(m)
  Mat24 KH = Mat24::Zero();   ///< K·H of the latest update, columns 12–23 zero
  Mat24 HtH = Mat24::Zero();  ///< Hᵀ·H of the latest update, zero outside the 12×12 block

  MeasurementBuffers();

  /// Makes room for `rows` measurements: z and H are replaced by zero
  /// buffers of `capacity` rows when they hold fewer than `rows`, and K
  /// likewise gets `capacity` columns when it has fewer than `rows`.
  /// Precondition: capacity >= rows >= 0.
  void reserve(Eigen::Index rows, Eigen::Index capacity);
};

/// The filter record.
class Iekf {
 public:
  /// P = I, identity rotations, zero position, extrinsic translation,
  /// velocity and biases, gravity (0, 0, −gravity), filter time 0, not
  /// initialised. `base_link` is the pose of the LiDAR in the base_link frame.
  Iekf(const RigidTransform& base_link, double gravity);

  const NominalState& state() const noexcept { return state_; }
  /// The nominal state, for the IMU initialisation, which keeps both
  /// quaternions unit with a non-negative scalar part. Predictions and
  /// measurement updates write through `apply` instead.
  NominalState& state() noexcept { return state_; }

  /// The error-state covariance, symmetric after every operation.
  const Mat24& covariance() const noexcept { return P_; }
  /// Replaces P by (P + Pᵀ)/2 of `P`, so that rounding in an update cannot
  /// accumulate into an asymmetric covariance.
  void set_covariance(const Mat24& P) noexcept;

  /// The one way a prediction or measurement update writes its result: the
  /// nominal state becomes `next` and P becomes (P + Pᵀ)/2 of `P`, as
  /// `set_covariance`, when every value of both is finite (the symmetrised
  /// P included: entries above half the largest double overflow in the
  /// sum). Otherwise nothing changes and the answer is false, so that no
  /// update can leave a value the next one cannot recover from.
  bool apply(const NominalState& next, const Mat24& P) noexcept;

  /// Time of the last propagation or correction, seconds.
  double time() const noexcept { return time_; }
  void set_time(double seconds) noexcept { time_ = seconds; }

  /// True once the IMU initialisation has run.
  bool initialised() const noexcept { return initialised_; }
  void mark_initialised() noexcept { initialised_ = true; }

  /// Pose of the LiDAR in the base_link frame.
  const RigidTransform& base_link() const noexcept { return base_link_; }

  MeasurementBuffers& measurement() noexcept { return measurement_; }

  /// Propagates by `dt` seconds with the acceleration `a` (m/s², scaled) and
  /// rate `omega` (rad/s), biases not yet subtracted:
  ///   x ← boxplus(x, f·dt), f = (v, ω − b_g, 0, 0, R·(a − b_a) + g, 0, 0, 0),
  ///   P ← F·P·Fᵀ + G·Q·Gᵀ with F = I + F_x·dt, G = F_w·dt
  /// (the noise enters with dt²), then P is symmetrised and the filter time
  /// advances by dt. When the result would hold a value that is not finite
  /// nothing changes and the call returns false.
  bool predict(const Mat12& Q, const Vec3& a, const Vec3& omega, double dt) noexcept;

 private:
  Mat24 P_ = Mat24::Identity();
  // Prediction work, filled in this order: Q·Gᵀ, G·Q·Gᵀ, P·Fᵀ, F·P·Fᵀ (to
  // which G·Q·Gᵀ is then added).
  Mat24 F_ = Mat24::Zero();
  Mat24 GQGt_ = Mat24::Zero();
  Mat24 PFt_ = Mat24::Zero();
  Mat24 FPFt_ = Mat24::Zero();
  Mat24x12 G_ = Mat24x12::Zero();
  Mat12x24 QGt_ = Mat12x24::Zero();
  MeasurementBuffers measurement_;
  NominalState state_;
  double time_ = 0.0;
  RigidTransform base_link_;
  bool initialised_ = false;
};

}  // namespace tavrine_reg
