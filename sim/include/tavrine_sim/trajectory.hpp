#pragma once

// Smooth, known motions of the IMU (the body) with their derivatives, from
// which the sensors are sampled and the ground truth is read. Every motion
// starts from rest and has a continuous velocity, so that the IMU samples
// integrate back to the pose.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <vector>

namespace tavrine_sim {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

/// A rigid pose: p ↦ rotation·p + translation.
struct Pose {
  Mat3 rotation = Mat3::Identity();
  Vec3 translation = Vec3::Zero();

  Pose operator*(const Pose& other) const {
    return {rotation * other.rotation, rotation * other.translation + translation};
  }
  Pose inverse() const { return {rotation.transpose(), -rotation.transpose() * translation}; }
};

/// Rz(yaw)·Ry(pitch)·Rx(roll), angles in rad.
Mat3 euler_rotation(double yaw, double pitch, double roll);

/// The motion of the body (IMU) frame in a world frame with z up and
/// gravity along −z.
class Trajectory {
 public:
  virtual ~Trajectory() = default;
  /// Body (IMU) → world at time t [s].
  virtual Pose pose(double t) const = 0;
  virtual Vec3 velocity(double t) const = 0;      ///< of the body origin, world frame, m/s
  virtual Vec3 acceleration(double t) const = 0;  ///< world frame, m/s²
  virtual Vec3 body_rate(double t) const = 0;     ///< body frame, rad/s
};

/// One term of a channel of `Motion`, a function of τ = t − onset that is
/// zero with a zero derivative at τ ≤ 0:
/// - Ramp: amplitude·(τ − ramp·(1 − e^{−τ/ramp})), a rate rising from 0
///   towards `amplitude` per second with time constant `ramp` (> 0);
/// - Harmonic: amplitude·(sin(φ(τ) + phase) − sin phase) with the phase
///   φ(τ) = rate·τ when ramp = 0, else a Ramp of `rate` with time constant
///   `ramp`. With phase = −π/2 and ramp = 0 it is amplitude·(1 − cos rate·τ);
///   any phase needs ramp > 0 to start with a zero derivative.
struct Term {
  enum class Kind { Ramp, Harmonic };
  Kind kind = Kind::Harmonic;
  double amplitude = 0.0;
  double rate = 0.0;  ///< rad/s (Harmonic)
  double ramp = 0.0;  ///< s
  double phase = 0.0;

  /// Derivative k (0–2) at τ.
  double derivative(double tau, int k) const;
};

/// A sum of terms.
using Channel = std::vector<Term>;

/// Position and attitude as sums of smooth terms: position start_position +
/// (x, y, z), attitude Rz(yaw)·Ry(pitch)·Rx(roll) with each angle its start
/// value plus its channel. Before `onset` the body rests.
class Motion final : public Trajectory {
 public:
  enum Axis { kX, kY, kZ, kYaw, kPitch, kRoll };

  Vec3 start_position = Vec3::Zero();
  Vec3 start_angles = Vec3::Zero();  ///< yaw, pitch, roll, rad
  double onset = 0.0;                ///< s
  std::array<Channel, 6> channels;

  Pose pose(double t) const override;
  Vec3 velocity(double t) const override;
  Vec3 acceleration(double t) const override;
  Vec3 body_rate(double t) const override;

 private:
  double value(int axis, double t, int k) const;
};

/// A drive along world +x in a levelled world frame (z up): at rest at
/// `start` until `start + rest`, then forward at a speed that approaches
/// `speed` with time constant `ramp`, with a gentle lateral weave, a small
/// vertical bounce and small oscillations of yaw, pitch and roll (each of
/// the form A·(1 − cos ωτ), so that it starts from rest smoothly).
struct Drive final : Trajectory {
  Vec3 start_position = Vec3(0.0, 0.0, 1.8);
  double start = 0.0;  ///< s
  double rest = 1.0;   ///< s at rest first
  double speed = 5.0;  ///< m/s
  double ramp = 1.5;   ///< s
  double weave = 0.8;  ///< lateral amplitude, m
  double bounce = 0.05;
  double yaw = 0.15, pitch = 0.02, roll = 0.03;  ///< rad

  /// The same drive as a `Motion`.
  Motion motion() const;

  Pose pose(double t) const override { return motion().pose(t); }
  Vec3 velocity(double t) const override { return motion().velocity(t); }
  Vec3 acceleration(double t) const override { return motion().acceleration(t); }
  Vec3 body_rate(double t) const override { return motion().body_rate(t); }
};

/// A ground vehicle on level ground: its reference point (the base_link
/// origin, the middle of the rear axle) runs along the figure of eight
/// centre + (a·sin φ, b·sin φ·cos φ) at the height `height`, with the
/// vehicle's x axis along the path's tangent and z up, so that the point has
/// no lateral or vertical velocity in the vehicle's own frame. The phase φ
/// rises from 0 at `onset` with a rate approaching `phase_rate`. The body
/// (IMU) is mounted on the vehicle at `imu_in_vehicle` (IMU → vehicle).
class GroundVehicle final : public Trajectory {
 public:
  Vec3 centre = Vec3::Zero();
  double a = 15.0, b = 10.0;  ///< m
  double height = 0.3;        ///< m
  double onset = 0.0;         ///< s
  double phase_rate = 0.2;    ///< rad/s
  double ramp = 1.5;          ///< s
  Pose imu_in_vehicle;

  /// Vehicle (base_link) → world.
  Pose vehicle_pose(double t) const;
  /// Speed of the reference point along the vehicle's x axis, m/s.
  double speed(double t) const;

  Pose pose(double t) const override;
  Vec3 velocity(double t) const override;
  Vec3 acceleration(double t) const override;
  Vec3 body_rate(double t) const override;

 private:
  struct Planar {
    Vec3 p, v, a;            ///< reference point, world frame
    double yaw, rate, spin;  ///< heading and its first two derivatives
  };
  Planar planar(double t) const;
};

}  // namespace tavrine_sim
