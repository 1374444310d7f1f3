/*
 * Describes motion in closed form, so that poses, velocities, accelerations and body rates come
 * from the same formulas instead of numerical differences. Motion sums the Terms of each axis, and
 * Drive only builds such a Motion; GroundVehicle instead follows a planar figure of eight and
 * carries an IMU at a fixed mount. Both stand still until their onset, and both take ramped starts
 * from advance.
 */
#include "tavrine_sim/trajectory.hpp"

#include <cmath>

namespace tavrine_sim {
namespace {

constexpr double kHalfPi = 1.5707963267948966;

// Derivative k (0–2) of v·(τ − T·(1 − e^{−τ/T})): a rate rising from 0
// towards v; zero before τ = 0.
double advance(double tau, double v, double T, int k) {
  // Value and rate are continuous here, while the second derivative steps from 0 to v / T. T must
  // not be zero. With v = 2, T = 1 and tau = 1 the value is 0.736 and the rate 1.264.
  if (tau <= 0.0) return 0.0;
  const double e = std::exp(-tau / T);
  switch (k) {
    case 0: return v * (tau - T * (1.0 - e));
    case 1: return v * (1.0 - e);
    default: return v / T * e;
  }
}

// The phase of -π/2 turns the term into amplitude · (1 - cos(rate · τ)), which starts with zero
// speed and swings between 0 and twice the amplitude, not around 0.
Term wave(double amplitude, double rate) {
  return {Term::Kind::Harmonic, amplitude, rate, 0.0, -kHalfPi};
}

}  // namespace

// Roll is applied first, then pitch, then yaw. Motion::body_rate is derived for this order, so the
// two must change together.
Mat3 euler_rotation(double yaw, double pitch, double roll) {
  return (Eigen::AngleAxisd(yaw, Vec3::UnitZ()) * Eigen::AngleAxisd(pitch, Vec3::UnitY()) *
          Eigen::AngleAxisd(roll, Vec3::UnitX()))
      .toRotationMatrix();
}

double Term::derivative(double tau, int k) const {
  if (tau <= 0.0) return 0.0;
  if (kind == Kind::Ramp) return advance(tau, amplitude, ramp, k);
  // A harmonic may have a zero ramp, meaning full rate from the start; advance would divide by it.
  // A Ramp term has no such branch and needs a nonzero ramp.
  const double phi = ramp > 0.0 ? advance(tau, rate, ramp, 0) : rate * tau;
  const double d1 = ramp > 0.0 ? advance(tau, rate, ramp, 1) : rate;
  const double d2 = ramp > 0.0 ? advance(tau, rate, ramp, 2) : 0.0;
  switch (k) {
    // Subtracting sin(phase) makes the offset 0 at τ = 0, so the motion joins the start pose
    // without a jump.
    case 0: return amplitude * (std::sin(phi + phase) - std::sin(phase));
    case 1: return amplitude * std::cos(phi + phase) * d1;
    default: return amplitude * (-std::sin(phi + phase) * d1 * d1 + std::cos(phi + phase) * d2);
  }
}

double Motion::value(int axis, double t, int k) const {
  double sum = 0.0;
  for (const Term& term : channels[static_cast<std::size_t>(axis)]) {
    sum += term.derivative(t - onset, k);
  }
  return sum;
}

Pose Motion::pose(double t) const {
  Pose p;
  p.rotation =
      euler_rotation(start_angles[0] + value(kYaw, t, 0), start_angles[1] + value(kPitch, t, 0),
                     start_angles[2] + value(kRoll, t, 0));
  p.translation = start_position + Vec3(value(kX, t, 0), value(kY, t, 0), value(kZ, t, 0));
  return p;
}

Vec3 Motion::velocity(double t) const {
  return {value(kX, t, 1), value(kY, t, 1), value(kZ, t, 1)};
}

Vec3 Motion::acceleration(double t) const {
  return {value(kX, t, 2), value(kY, t, 2), value(kZ, t, 2)};
}

Vec3 Motion::body_rate(double t) const {
  // R = Rz(ψ)·Ry(θ)·Rx(φ); Rᵀ·Ṙ = [ω]× with ω below.
  const double theta = start_angles[1] + value(kPitch, t, 0);
  const double phi = start_angles[2] + value(kRoll, t, 0);
  const double d_psi = value(kYaw, t, 1), d_theta = value(kPitch, t, 1);
  const double d_phi = value(kRoll, t, 1);
  const double sf = std::sin(phi), cf = std::cos(phi);
  const double st = std::sin(theta), ct = std::cos(theta);
  return {d_phi - d_psi * st, d_theta * cf + d_psi * sf * ct, -d_theta * sf + d_psi * cf * ct};
}

Motion Drive::motion() const {
  Motion m;
  m.start_position = start_position;
  // All channels share this onset, so the pose is constant through the rest period.
  m.onset = start + rest;
  m.channels[Motion::kX] = {{Term::Kind::Ramp, speed, 0.0, ramp, 0.0}};
  m.channels[Motion::kY] = {wave(weave, 0.45)};
  m.channels[Motion::kZ] = {wave(bounce, 2.1)};
  m.channels[Motion::kYaw] = {wave(yaw, 0.5)};
  m.channels[Motion::kPitch] = {wave(pitch, 1.3)};
  m.channels[Motion::kRoll] = {wave(roll, 1.7)};
  return m;
}

GroundVehicle::Planar GroundVehicle::planar(double t) const {
  const double tau = t - onset;
  const double phi = advance(tau, phase_rate, ramp, 0);
  const double d1 = advance(tau, phase_rate, ramp, 1), d2 = advance(tau, phase_rate, ramp, 2);
  // Derivatives of the path (a·sin φ, (b/2)·sin 2φ) with respect to φ.
  const double s = std::sin(phi), c = std::cos(phi), s2 = std::sin(2 * phi), c2 = std::cos(2 * phi);
  const double x1 = a * c, y1 = b * c2;
  // b is half of the 2b that differentiating sin 2φ brings out, which is why y1 is b · c2 and each
  // later derivative gains a factor of 2.
  const double x2 = -a * s, y2 = -2 * b * s2;
  const double x3 = -a * c, y3 = -4 * b * c2;
  // Heading ψ = atan2(y', x'): dψ/dφ = g = (x'y'' − y'x'')/D with
  // D = x'² + y'² (> 0: x' and y' never vanish together), and dg/dφ.
  const double D = x1 * x1 + y1 * y1;
  const double N = x1 * y2 - y1 * x2;
  const double g = N / D;
  // Quotient rule on N / D. The derivative of N has only two terms because the x''·y'' products
  // cancel.
  const double dg = (x1 * y3 - y1 * x3) / D - N * 2 * (x1 * x2 + y1 * y2) / (D * D);
  Planar out;
  out.p = centre + Vec3(a * s, 0.5 * b * s2, height);
  out.v = Vec3(x1, y1, 0.0) * d1;
  out.a = Vec3(x2, y2, 0.0) * d1 * d1 + Vec3(x1, y1, 0.0) * d2;
  // The heading comes from the path's tangent, not from out.v, so it is defined while the vehicle
  // is at rest. At φ = 0 it is atan2(b, a).
  out.yaw = std::atan2(y1, x1);
  out.rate = g * d1;
  // Chain rule: dg accounts for the change of curvature along the path, g · d2 for the phase
  // speeding up.
  out.spin = dg * d1 * d1 + g * d2;
  return out;
}

Pose GroundVehicle::vehicle_pose(double t) const {
  const Planar q = planar(t);
  return {Eigen::AngleAxisd(q.yaw, Vec3::UnitZ()).toRotationMatrix(), q.p};
}

double GroundVehicle::speed(double t) const { return planar(t).v.norm(); }

Pose GroundVehicle::pose(double t) const { return vehicle_pose(t) * imu_in_vehicle; }

// The IMU rides on the vehicle at the lever arm r (world frame):
// v_imu = v + ω × r, a_imu = a + α × r + ω × (ω × r).
Vec3 GroundVehicle::velocity(double t) const {
  const Planar q = planar(t);
  const Vec3 r = Eigen::AngleAxisd(q.yaw, Vec3::UnitZ()) * imu_in_vehicle.translation;
  return q.v + Vec3(0, 0, q.rate).cross(r);
}

Vec3 GroundVehicle::acceleration(double t) const {
  const Planar q = planar(t);
  const Vec3 r = Eigen::AngleAxisd(q.yaw, Vec3::UnitZ()) * imu_in_vehicle.translation;
  const Vec3 w(0, 0, q.rate), alpha(0, 0, q.spin);
  return q.a + alpha.cross(r) + w.cross(w.cross(r));
}

// The vehicle turns about z alone, so its rate is the same in world and vehicle axes; the
// transpose then takes it into IMU axes.
Vec3 GroundVehicle::body_rate(double t) const {
  return imu_in_vehicle.rotation.transpose() * Vec3(0, 0, planar(t).rate);
}

}  // namespace tavrine_sim
