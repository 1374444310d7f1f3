// The motions' analytic derivatives against finite differences of their
// poses: the IMU is sampled from the derivatives and the ground truth read
// from the poses, so any disagreement is a bias the engine cannot explain.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tavrine_sim/catalogue.hpp"

namespace tavrine_sim {
namespace {

Vec3 vee(const Mat3& m) { return {m(2, 1), m(0, 2), m(1, 0)}; }

// Catches a wrong sign, factor or frame in a velocity, acceleration or body
// rate formula (chain rule of the ramped phases, lever arm of a mounted IMU,
// Euler-angle rates) in any scenario's motion.
TEST(Trajectory, DerivativesMatchThePoses) {
  constexpr double h = 1e-4;
  for (const std::string& name : scenario_names()) {
    for (bool rotated : {false, true}) {
      GeneratorOptions options;
      options.scenario = name;
      options.rotated_base_link = rotated;
      options.rotated_lidar = rotated;
      const auto setup = make_setup(options);
      ASSERT_TRUE(setup.ok()) << setup.error().message();
      const Trajectory& m = *setup->config.motion;
      for (double t = setup->config.start; t < setup->config.start + 12.0; t += 0.37) {
        const Pose p0 = m.pose(t - h), p1 = m.pose(t), p2 = m.pose(t + h);
        const Vec3 v = (p2.translation - p0.translation) / (2 * h);
        const Vec3 a = (p2.translation - 2 * p1.translation + p0.translation) / (h * h);
        // Rᵀ·Ṙ = [ω]×, with Ṙ from a central difference.
        const Vec3 w = vee(p1.rotation.transpose() * (p2.rotation - p0.rotation) / (2 * h));
        const std::string at = name + " at " + std::to_string(t);
        EXPECT_LT((m.velocity(t) - v).norm(), 1e-6) << at;
        EXPECT_LT((m.acceleration(t) - a).norm(), 1e-3) << at;
        EXPECT_LT((m.body_rate(t) - w).norm(), 1e-6) << at;
      }
    }
  }
}

}  // namespace
}  // namespace tavrine_sim
