#include "tavrine_sim/trajectory.hpp"

#include <cmath>

namespace tavrine_sim {
namespace {

// Derivative k (0–2) of A·(1 − cos ωτ); zero before τ = 0.
double wave(double tau, double amplitude, double omega, int k) {
  if (tau <= 0.0) return 0.0;
  switch (k) {
    case 0: return amplitude * (1.0 - std::cos(omega * tau));
    case 1: return amplitude * omega * std::sin(omega * tau);
    default: return amplitude * omega * omega * std::cos(omega * tau);
  }
}

// Derivative k of v·(τ − T·(1 − e^{−τ/T})): speed rising from 0 towards v.
double advance(double tau, double v, double T, int k) {
  if (tau <= 0.0) return 0.0;
  const double e = std::exp(-tau / T);
  switch (k) {
    case 0: return v * (tau - T * (1.0 - e));
    case 1: return v * (1.0 - e);
    default: return v / T * e;
  }
}

struct Angles {
  double psi, theta, phi;
};

}  // namespace

namespace {
Vec3 position_derivative(const Drive& d, double t, int k) {
  const double tau = t - d.start - d.rest;
  return Vec3(advance(tau, d.speed, d.ramp, k), wave(tau, d.weave, 0.45, k),
              wave(tau, d.bounce, 2.1, k));
}

Angles angles(const Drive& d, double t, int k) {
  const double tau = t - d.start - d.rest;
  return {wave(tau, d.yaw, 0.5, k), wave(tau, d.pitch, 1.3, k), wave(tau, d.roll, 1.7, k)};
}
}  // namespace

Pose Drive::pose(double t) const {
  const Angles a = angles(*this, t, 0);
  Pose p;
  p.rotation = (Eigen::AngleAxisd(a.psi, Vec3::UnitZ()) *
                Eigen::AngleAxisd(a.theta, Vec3::UnitY()) * Eigen::AngleAxisd(a.phi, Vec3::UnitX()))
                   .toRotationMatrix();
  p.translation = start_position + position_derivative(*this, t, 0);
  return p;
}

Vec3 Drive::velocity(double t) const { return position_derivative(*this, t, 1); }

Vec3 Drive::acceleration(double t) const { return position_derivative(*this, t, 2); }

Vec3 Drive::body_rate(double t) const {
  // R = Rz(ψ)·Ry(θ)·Rx(φ); Rᵀ·Ṙ = [ω]× with ω below.
  const Angles a = angles(*this, t, 0), r = angles(*this, t, 1);
  const double sf = std::sin(a.phi), cf = std::cos(a.phi);
  const double st = std::sin(a.theta), ct = std::cos(a.theta);
  return {r.phi - r.psi * st, r.theta * cf + r.psi * sf * ct, -r.theta * sf + r.psi * cf * ct};
}

}  // namespace tavrine_sim
