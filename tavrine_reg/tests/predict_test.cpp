// Prediction: Jacobians against finite differences, covariance against Monte
// Carlo, the process noise and the containment of non-finite results.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "filter_test_support.hpp"
#include "iekf/iekf.hpp"

namespace tavrine_reg {
namespace {

using test::expect_invariants;
using test::random_state;
using test::random_vec;

// One noiseless prediction of `x`, through the filter itself.
NominalState step(const NominalState& x, const Vec3& a, const Vec3& omega, double dt) {
  Iekf filter(RigidTransform{}, 9.81);
  filter.state() = x;
  EXPECT_TRUE(filter.predict(Mat12::Zero(), a, omega, dt));
  return filter.state();
}

// A random state with inputs of a moving, tilting sensor.
struct OperatingPoint {
  NominalState x;
  Vec3 a;
  Vec3 omega;
};

OperatingPoint random_point(std::mt19937_64& rng) {
  OperatingPoint p;
  p.x = random_state(rng);
  p.a = Vec3(0.0, 0.0, 9.81) + random_vec(rng, 3.0);
  p.omega = random_vec(rng, 1.0);
  return p;
}

Vec24 unit(int i) {
  Vec24 e = Vec24::Zero();
  e(i) = 1.0;
  return e;
}

// Catches a wrong sign, frame or missing block in F_x: the error-state
// Jacobian of one step, by central differences of boxplus and boxminus, is
// I + F_x·dt up to O(dt²). The filter leaves out one first-order block, the
// attitude-on-attitude −[ω − b_g]×; it is added back here so that every other
// entry is checked.
TEST(Predict, StateJacobianMatchesFiniteDifferences) {
  std::mt19937_64 rng(21);
  const double dt = 1e-4;
  const double h = 1e-6;
  for (int trial = 0; trial < 20; ++trial) {
    const auto [x, a, omega] = random_point(rng);
    const NominalState next = step(x, a, omega, dt);
    Mat24 J;
    for (int j = 0; j < kStateDim; ++j) {
      const Vec24 plus = boxminus(step(boxplus(x, h * unit(j)), a, omega, dt), next);
      const Vec24 minus = boxminus(step(boxplus(x, -h * unit(j)), a, omega, dt), next);
      J.col(j) = (plus - minus) / (2.0 * h);
    }
    Mat24 expected = state_jacobian(x, a);
    expected.block<3, 3>(slot::kAttitude, slot::kAttitude) = -skew(omega - x.gyroscope_bias);
    const Mat24 measured = (J - Mat24::Identity()) / dt;
    // The neglected terms are of order dt·|ω|·(|a| + |ω|) per entry; the
    // difference quotients add about 1e-16·|x|/(h·dt).
    const double tolerance = 2.0 * dt * (1.0 + omega.norm()) * (1.0 + a.norm() + omega.norm());
    EXPECT_LT((measured - expected).cwiseAbs().maxCoeff(), tolerance) << "trial " << trial;
  }
}

// Catches a wrong sign or frame in the noise Jacobian: a measurement error n
// (true = measured − n) moves the state by F_w·n·dt.
TEST(Predict, NoiseJacobianMatchesFiniteDifferences) {
  std::mt19937_64 rng(22);
  const double dt = 1e-4;
  const double h = 1e-6;
  for (int trial = 0; trial < 20; ++trial) {
    const auto [x, a, omega] = random_point(rng);
    const NominalState next = step(x, a, omega, dt);
    const Mat24x12 Fw = noise_jacobian(x);
    for (int j = 0; j < 6; ++j) {
      Vec3 da = Vec3::Zero();
      Vec3 dw = Vec3::Zero();
      (j < 3 ? dw : da)(j % 3) = h;
      const Vec24 plus = boxminus(step(x, a - da, omega - dw, dt), next);
      const Vec24 minus = boxminus(step(x, a + da, omega + dw, dt), next);
      const Vec24 measured = (plus - minus) / (2.0 * h * dt);
      EXPECT_LT((measured - Fw.col(j)).cwiseAbs().maxCoeff(), 2.0 * dt * (1.0 + a.norm()))
          << "trial " << trial << " input " << j;
    }
  }
}

// Catches noise entering with dt instead of dt², a transposed G·Q·Gᵀ, or a
// wrong covariance of the velocity-attitude coupling: the sample covariance
// of perturbed states pushed through the nonlinear steps with random input
// noise and bias random walks matches the propagated P.
TEST(Predict, CovarianceMatchesMonteCarlo) {
  std::mt19937_64 rng(23);
  NominalState x0 = random_state(rng);
  // At zero body rate the neglected attitude-on-attitude block vanishes.
  const Vec3 omega = x0.gyroscope_bias;
  const Vec3 a = x0.attitude.toRotationMatrix().transpose() * Vec3(0.8, -0.5, 9.81);
  const double dt = 0.02;
  const int steps = 5;

  Mat24 L = Mat24::Zero();
  for (int i = 0; i < kStateDim; ++i) {
    for (int j = 0; j <= i; ++j) L(i, j) = (i == j ? 0.01 : 0.002) * ((i + 2 * j) % 3 + 1);
  }
  Mat12 Q = Mat12::Zero();
  Q.diagonal() << 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 1e-4, 1e-4, 1e-4, 1e-4, 1e-4, 1e-4;

  Iekf filter(RigidTransform{}, 9.81);
  filter.state() = x0;
  filter.set_covariance(L * L.transpose());
  for (int s = 0; s < steps; ++s) ASSERT_TRUE(filter.predict(Q, a, omega, dt));
  const NominalState nominal = filter.state();
  const Mat24& P = filter.covariance();

  const int n = 10000;
  std::normal_distribution<double> normal(0.0, 1.0);
  Iekf sample_filter(RigidTransform{}, 9.81);
  Mat24 C = Mat24::Zero();
  for (int k = 0; k < n; ++k) {
    Vec24 z;
    for (int i = 0; i < kStateDim; ++i) z(i) = normal(rng);
    sample_filter.state() = boxplus(x0, L * z);
    for (int s = 0; s < steps; ++s) {
      Eigen::Matrix<double, kNoiseDim, 1> w;
      for (int i = 0; i < kNoiseDim; ++i) w(i) = std::sqrt(Q(i, i)) * normal(rng);
      ASSERT_TRUE(sample_filter.predict(Mat12::Zero(), a - w.segment<3>(noise::kAccelerometer),
                                        omega - w.segment<3>(noise::kGyroscope), dt));
      Vec24 walk = Vec24::Zero();
      walk.segment<3>(slot::kGyroscopeBias) = w.segment<3>(noise::kGyroscopeBias) * dt;
      walk.segment<3>(slot::kAccelerometerBias) = w.segment<3>(noise::kAccelerometerBias) * dt;
      sample_filter.state() = boxplus(sample_filter.state(), walk);
    }
    const Vec24 e = boxminus(sample_filter.state(), nominal);
    C += e * e.transpose();
  }
  C /= n;
  // Five standard errors of a sample covariance entry of a Gaussian.
  for (int i = 0; i < kStateDim; ++i) {
    for (int j = 0; j < kStateDim; ++j) {
      const double se = std::sqrt((P(i, i) * P(j, j) + P(i, j) * P(i, j)) / n);
      EXPECT_NEAR(C(i, j), P(i, j), 5.0 * se + 1e-12) << i << "," << j;
    }
  }
}

// Catches a covariance step other than F·P·Fᵀ + dt²·F_w·Q·F_wᵀ (the noise
// scaled by dt² as the step is defined), and a filter time that does not
// advance.
TEST(Predict, CovarianceStepIsTheStatedFormula) {
  std::mt19937_64 rng(24);
  Iekf filter(RigidTransform{}, 9.81);
  filter.state() = random_state(rng);
  const NominalState x = filter.state();
  const Mat24 P0 = filter.covariance();
  Mat12 Q = Mat12::Zero();
  Q.diagonal() << 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 1e-4, 1e-4, 1e-4, 1e-4, 1e-4, 1e-4;
  const Vec3 a(0.3, -0.2, 9.7);
  const Vec3 omega(0.1, 0.2, -0.3);
  const double dt = 0.005;
  filter.set_time(100.0);
  ASSERT_TRUE(filter.predict(Q, a, omega, dt));
  const Mat24 F = Mat24::Identity() + state_jacobian(x, a) * dt;
  const Mat24x12 Fw = noise_jacobian(x);
  const Mat24 expected = F * P0 * F.transpose() + dt * dt * Fw * Q * Fw.transpose();
  EXPECT_LT((filter.covariance() - expected).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_DOUBLE_EQ(filter.time(), 100.005);
  expect_invariants(filter);
}

// Catches a prediction that writes infinities or NaN into the state or P
// (from overflowing inputs, a NaN step, or a P that overflows only when it
// is symmetrised), and an asymmetric or indefinite covariance after a long
// run of random steps.
TEST(Predict, KeepsInvariantsAndRefusesNonFiniteResults) {
  std::mt19937_64 rng(25);
  Iekf filter(RigidTransform{}, 9.81);
  filter.state() = random_state(rng);
  Mat12 Q = Mat12::Identity() * 0.1;
  for (int s = 0; s < 2000; ++s) {
    ASSERT_TRUE(filter.predict(Q, Vec3(0.0, 0.0, 9.81) + random_vec(rng, 5.0), random_vec(rng, 2.0),
                               0.005));
    expect_invariants(filter);
  }

  const NominalState before = filter.state();
  const Mat24 P = filter.covariance();
  const double time = filter.time();
  const double huge = std::numeric_limits<double>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(filter.predict(Q, Vec3(huge, huge, huge), Vec3::Zero(), 0.01));
  EXPECT_FALSE(filter.predict(Q, Vec3::Zero(), Vec3::Zero(), nan));
  EXPECT_FALSE(filter.predict(Q, Vec3::Zero(), Vec3(nan, 0.0, 0.0), 0.01));
  EXPECT_EQ(filter.state().position, before.position);
  EXPECT_EQ(filter.state().attitude.coeffs(), before.attitude.coeffs());
  EXPECT_EQ(filter.covariance(), P);
  EXPECT_EQ(filter.time(), time);
  expect_invariants(filter);

  // Every entry of F·P·Fᵀ finite (at most 1.2e308 for a one-second step
  // from P = 4e307·I at zero acceleration), but not its symmetrised sum.
  Iekf wide(RigidTransform{}, 9.81);
  wide.set_covariance(Mat24::Identity() * 4e307);
  const Mat24 P_wide = wide.covariance();
  const NominalState x_wide = wide.state();
  EXPECT_FALSE(wide.predict(Q, Vec3::Zero(), Vec3::Zero(), 1.0));
  EXPECT_EQ(wide.covariance(), P_wide);
  EXPECT_EQ(wide.state().velocity, x_wide.velocity);
  EXPECT_EQ(wide.time(), 0.0);
}

}  // namespace
}  // namespace tavrine_reg
