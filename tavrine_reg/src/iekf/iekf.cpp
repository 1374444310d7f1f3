/*
 * Carries the filter's state and covariance through one IMU step and controls how results are
 * stored. predict linearises at the current state, builds the next state and covariance beside the
 * old ones, and hands both to apply, which commits or refuses them together. A refused step still
 * overwrites the work matrices, but not state, P or time.
 */
#include "iekf/iekf.hpp"

#include <cmath>

namespace tavrine_reg {

Mat24 state_jacobian(const NominalState& x, const Vec3& a) noexcept {
  const Mat3 R = x.attitude.toRotationMatrix();
  const Mat3 I = Mat3::Identity();
  Mat24 F = Mat24::Zero();
  F.block<3, 3>(slot::kPosition, slot::kVelocity) = I;
  F.block<3, 3>(slot::kAttitude, slot::kGyroscopeBias) = -I;
  // The minus sign comes from swapping the cross product: [δ]×·v = −[v]×·δ.
  F.block<3, 3>(slot::kVelocity, slot::kAttitude) = -R * skew(a - x.accelerometer_bias);
  F.block<3, 3>(slot::kVelocity, slot::kAccelerometerBias) = -R;
  F.block<3, 3>(slot::kVelocity, slot::kGravity) = I;
  return F;
}

Mat24x12 noise_jacobian(const NominalState& x) noexcept {
  const Mat3 I = Mat3::Identity();
  Mat24x12 G = Mat24x12::Zero();
  G.block<3, 3>(slot::kAttitude, noise::kGyroscope) = -I;
  G.block<3, 3>(slot::kVelocity, noise::kAccelerometer) = -x.attitude.toRotationMatrix();
  G.block<3, 3>(slot::kGyroscopeBias, noise::kGyroscopeBias) = I;
  G.block<3, 3>(slot::kAccelerometerBias, noise::kAccelerometerBias) = I;
  return G;
}

MeasurementBuffers::MeasurementBuffers() : K(kStateDim, kInitialGainColumns) { K.setZero(); }

void MeasurementBuffers::reserve(Eigen::Index rows, Eigen::Index capacity) {
  // Growing discards the old contents, so reserve before filling. With 100 rows held, a request
  // for 150 at capacity 200 reallocates; a later 180 does not.
  if (z.rows() < rows) z = Eigen::VectorXd::Zero(capacity);
  if (H.rows() < rows) H = Eigen::Matrix<double, Eigen::Dynamic, 12>::Zero(capacity, 12);
  if (K.cols() < rows)
    K = Eigen::Matrix<double, kStateDim, Eigen::Dynamic>::Zero(kStateDim, capacity);
}

Iekf::Iekf(const RigidTransform& base_link, double gravity) : base_link_(base_link) {
  state_.gravity = Vec3(0.0, 0.0, -gravity);
}

void Iekf::set_covariance(const Mat24& P) noexcept {
  // Through a copy: `P` may be this filter's own covariance.
  const Mat24 symmetric = 0.5 * (P + P.transpose());
  P_ = symmetric;
}

bool Iekf::apply(const NominalState& next, const Mat24& P) noexcept {
  // Evaluated into a local before any member is written, so a refusal leaves both members whole.
  const Mat24 symmetric = 0.5 * (P + P.transpose());
  if (!next.all_finite() || !symmetric.allFinite()) return false;
  state_ = next;
  P_ = symmetric;
  return true;
}

bool Iekf::predict(const Mat12& Q, const Vec3& a, const Vec3& omega, double dt) noexcept {
  const Mat3 R = state_.attitude.toRotationMatrix();
  Vec24 f = Vec24::Zero();
  f.segment<3>(slot::kPosition) = state_.velocity;
  f.segment<3>(slot::kAttitude) = omega - state_.gyroscope_bias;
  f.segment<3>(slot::kVelocity) = R * (a - state_.accelerometer_bias) + state_.gravity;

  // Both Jacobians must be taken before apply replaces state_.
  F_ = state_jacobian(state_, a) * dt;
  F_ += Mat24::Identity();
  G_ = noise_jacobian(state_) * dt;
  const NominalState next = boxplus(state_, f * dt);

  QGt_.noalias() = Q * G_.transpose();
  GQGt_.noalias() = G_ * QGt_;
  PFt_.noalias() = P_ * F_.transpose();
  FPFt_.noalias() = F_ * PFt_;
  FPFt_ += GQGt_;
  // Time is tested first: once apply has succeeded, nothing could undo it.
  if (!std::isfinite(time_ + dt) || !apply(next, FPFt_)) return false;
  time_ += dt;
  return true;
}

}  // namespace tavrine_reg
