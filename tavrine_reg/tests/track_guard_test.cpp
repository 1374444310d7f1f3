// The judgements of a registered scan: has it lost the map, and did its pose
// move faster than a platform can.

#include "registration/track_guard.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>

namespace tavrine_reg {
namespace {

RigidTransform pose(const Vec3& p, double yaw) {
  return {Quat(Eigen::AngleAxisd(yaw, Vec3::UnitZ())), p};
}

// Catches a cap that refuses honest motion (a car at motorway speed, a
// hand-held turn, scans a few milliseconds apart) or lets a runaway through.
TEST(TrackGuard, StepAgainstTheFastestPlatform) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    RigidTransform to;
    double dt;
    bool too_fast;
  };
  const Case cases[] = {
      {"standing still", pose(Vec3::Zero(), 0.0), 0.1, false},
      {"car at 40 m/s", pose(Vec3(4.0, 0.0, 0.0), 0.0), 0.1, false},
      {"walk after an 8 s silence", pose(Vec3(5.5, 3.0, 0.0), 1.5), 8.0, false},
      {"hand-held turn at 10 rad/s", pose(Vec3::Zero(), 1.0), 0.1, false},
      {"two scans in one stamp", pose(Vec3(0.03, 0.0, 0.0), 0.03), 0.0, false},
      {"27 m in 0.1 s", pose(Vec3(27.0, 0.0, 0.0), 0.0), 0.1, true},
      {"70 m/s over 8 s", pose(Vec3(560.0, 0.0, 0.0), 0.0), 8.0, true},
      {"half a turn in 0.1 s", pose(Vec3::Zero(), 3.0), 0.1, true},
      {"a step with no time", pose(Vec3(0.5, 0.0, 0.0), 0.0), 0.0, true},
      {"time running back", pose(Vec3::Zero(), 0.0), -0.1, true},
      {"non-finite pose", pose(Vec3(nan, 0.0, 0.0), 0.0), 0.1, true},
      {"non-finite time", pose(Vec3::Zero(), 0.0), nan, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_too_fast(pose(Vec3::Zero(), 0.0), c.to, c.dt), c.too_fast) << c.what;
  }
}

// Catches a measure that starts afresh on a scan matching as well as its
// predecessors, or keeps one that found almost nothing.
TEST(TrackGuard, LostAgainstTheRecentShare) {
  TrackQuality quality;
  // Before any scan only the floor judges.
  EXPECT_TRUE(registration_lost(0.0, quality));
  EXPECT_TRUE(registration_lost(std::numeric_limits<double>::quiet_NaN(), quality));
  EXPECT_FALSE(registration_lost(0.1, quality));
  for (int i = 0; i < 40; ++i) quality.add(i % 2 == 0 ? 0.7 : 0.9);
  EXPECT_NEAR(quality.average(), 0.8, 0.01);
  EXPECT_FALSE(registration_lost(0.8, quality));
  EXPECT_FALSE(registration_lost(0.5, quality));  // half the view is new ground
  EXPECT_TRUE(registration_lost(0.2, quality));
  // A street that matches little all along is judged against its own
  // average, not a fixed share.
  TrackQuality sparse;
  for (int i = 0; i < 40; ++i) sparse.add(0.15);
  EXPECT_FALSE(registration_lost(0.12, sparse));
  EXPECT_TRUE(registration_lost(0.04, sparse));
  quality.reset();
  EXPECT_EQ(quality.scans(), 0u);
  EXPECT_FALSE(registration_lost(0.2, quality));
}

}  // namespace
}  // namespace tavrine_reg
