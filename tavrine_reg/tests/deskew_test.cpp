// Per-point deskew: the search in the pose buffer and the motion of single
// points between recorded poses.

#include "imu/deskew.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "filter_test_support.hpp"
#include "platform/parallel.hpp"

namespace tavrine_reg {
namespace {

std::vector<PoseBufferEntry> at_times(const std::vector<double>& times) {
  std::vector<PoseBufferEntry> poses(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) poses[i].time = times[i];
  return poses;
}

// Catches an off-by-one in the search (a point then uses the interval
// before or after its own), and a search that fails on the buffers a
// dropped scan leaves behind, whose later entries lie before 0.
TEST(Deskew, LocatesTimesInThePoseBuffer) {
  struct Case {
    std::vector<double> times;
    double t;
    std::vector<std::size_t> allowed;
  };
  const std::vector<Case> cases = {
      {{0.0}, -1.0, {0}},
      {{0.0}, 0.0, {0}},
      {{0.0}, 0.5, {1}},
      {{0.0, 0.01, 0.02, 0.02, 0.03}, -0.1, {0}},
      {{0.0, 0.01, 0.02, 0.02, 0.03}, 0.0, {0}},
      {{0.0, 0.01, 0.02, 0.02, 0.03}, 1e-6, {1}},
      {{0.0, 0.01, 0.02, 0.02, 0.03}, 0.01, {1}},
      {{0.0, 0.01, 0.02, 0.02, 0.03}, 0.02, {2, 3}},
      {{0.0, 0.01, 0.02, 0.02, 0.03}, 0.025, {4}},
      {{0.0, 0.01, 0.02, 0.02, 0.03}, 0.03, {4}},
      {{0.0, 0.01, 0.02, 0.02, 0.03}, 0.04, {5}},
      // After a dropped scan: the start entry, then samples before the own start.
      {{0.0, -0.03, -0.02, -0.01}, -0.015, {3}},
      {{0.0, -0.03, -0.02, -0.01}, 0.0, {4}},
      {{0.0, -0.03, -0.02, -0.01}, 0.5, {4}},
  };
  for (const Case& c : cases) {
    const std::vector<PoseBufferEntry> poses = at_times(c.times);
    const std::size_t i = locate_pose(poses, c.t);
    bool ok = false;
    for (std::size_t a : c.allowed) ok = ok || a == i;
    EXPECT_TRUE(ok) << "t " << c.t << " gave " << i << " of " << c.times.size();
  }
}

struct Scene {
  Mat3 R_ext;
  Vec3 t_ext;
  Mat3 R_end;
  Vec3 v;
  Vec3 p_end;
  std::vector<PoseBufferEntry> poses;

  // A sensor moving at constant velocity v without turning, recorded every
  // 25 ms from 0 to 0.1 s, the scan ending at 0.1 s.
  Scene() {
    R_ext = Quat(Eigen::AngleAxisd(0.7, Vec3(1.0, 0.5, -0.2).normalized())).toRotationMatrix();
    t_ext = Vec3(0.1, 0.02, -0.05);
    R_end = Quat(Eigen::AngleAxisd(-1.2, Vec3(0.1, 0.3, 1.0).normalized())).toRotationMatrix();
    v = Vec3(10.0, -2.0, 0.5);
    p_end = Vec3(3.0, 4.0, 1.0);
    for (int k = 0; k <= 4; ++k) {
      PoseBufferEntry e;
      e.time = 0.025 * k;
      e.velocity = v;
      e.attitude = with_nonnegative_w(Quat(R_end));
      e.position = p_end - v * (0.1 - e.time);
      poses.push_back(e);
    }
  }

  DeskewFrame frame(double offset = 0.0) const {
    return {.poses = poses,
            .end_rotation_t = R_end.transpose(),
            .end_position = p_end,
            .extrinsic_rotation = R_ext,
            .extrinsic_rotation_t = R_ext.transpose(),
            .extrinsic_translation = t_ext,
            .point_time_offset = offset};
  }
};

// Catches a deskew with the wrong frame chain or sign, the interval of the
// wrong entries, the point-time offset ignored, points at the start of the
// scan left where they were captured (the most distorted ones, 1 m at
// 10 m/s), and points after the last pose moved: at constant velocity a
// point captured Δ before the end moves by −R_extᵀ·R_endᵀ·v·Δ.
TEST(Deskew, ConstantVelocityMovesPointsByTheDistanceToTheEnd) {
  const Scene scene;
  const Vec3 x(5.0f, -3.0f, 1.5f);
  struct Case {
    double time;
    double offset;
    double before_end;  // Δ; negative: the point keeps its coordinates
  };
  const std::vector<Case> cases = {
      {0.0, 0.0, 0.1},    {1e-6, 0.0, 0.1 - 1e-6}, {-0.02, 0.0, 0.1}, {0.025, 0.0, 0.075},
      {0.06, 0.0, 0.04},  {0.1, 0.0, 0.0},         {0.11, 0.0, -1.0}, {-0.04, 0.05, 0.09},
      {0.02, -0.02, 0.1}, {0.09, 0.02, -1.0},
  };
  for (const Case& c : cases) {
    brisel::ScanPoint p{static_cast<float>(x.x()), static_cast<float>(x.y()),
                        static_cast<float>(x.z()), 42.0f, static_cast<float>(c.time)};
    deskew_point(scene.frame(c.offset), p);
    const Vec3 got(p.x, p.y, p.z);
    const double t = static_cast<double>(static_cast<float>(c.time)) + c.offset;
    const Vec3 expected = c.before_end < 0.0
                              ? x
                              : Vec3(x - scene.R_ext.transpose() * scene.R_end.transpose() *
                                             scene.v * std::max(0.1 - std::max(t, 0.0), 0.0));
    // Float storage of coordinates near 5 m.
    EXPECT_LT((got - expected).norm(), 2e-6) << "time " << c.time << " offset " << c.offset;
    EXPECT_EQ(p.intensity, 42.0f);
    EXPECT_EQ(p.time, static_cast<float>(c.time));
  }
}

// Catches a single-entry buffer (no pair of distinct stamps) that moves
// later points, or leaves the points at the start where they were
// captured, and a NaN time that writes NaN coordinates.
TEST(Deskew, SingleEntryAndNonFiniteTimes) {
  Scene scene;
  scene.poses.resize(1);
  const Vec3 shift = -scene.R_ext.transpose() * scene.R_end.transpose() * scene.v * 0.1;
  for (const float time : {0.0f, -0.5f, 0.03f, std::numeric_limits<float>::quiet_NaN()}) {
    brisel::ScanPoint p{1.0f, 2.0f, 3.0f, 0.0f, time};
    deskew_point(scene.frame(), p);
    const Vec3 got(p.x, p.y, p.z);
    ASSERT_TRUE(got.allFinite());
    const Vec3 expected = time > 0.0f ? Vec3(1.0, 2.0, 3.0) : Vec3(Vec3(1.0, 2.0, 3.0) + shift);
    EXPECT_LT((got - expected).norm(), 1e-6) << time;
  }
}

// Catches a turn applied with the wrong entry's rate or on the wrong side:
// a sensor turning at a constant rate about a tilted axis, points between
// recorded poses are turned by the rotation since their capture.
TEST(Deskew, TurnsPointsWithTheRateOfTheirInterval) {
  const Vec3 rate(0.3, -0.2, 1.5);
  std::vector<PoseBufferEntry> poses;
  for (int k = 0; k <= 4; ++k) {
    PoseBufferEntry e;
    e.time = 0.025 * k;
    e.body_rate = rate;
    e.attitude = so3_exp(rate * e.time);
    poses.push_back(e);
  }
  const Mat3 R_end = so3_exp(rate * 0.1).toRotationMatrix();
  const DeskewFrame frame{.poses = poses, .end_rotation_t = R_end.transpose()};
  for (const double t : {0.01, 0.025, 0.07, 0.1}) {
    brisel::ScanPoint p{2.0f, -1.0f, 0.5f, 0.0f, static_cast<float>(t)};
    deskew_point(frame, p);
    const Vec3 expected = R_end.transpose() *
                          so3_exp(rate * static_cast<double>(static_cast<float>(t))) *
                          Vec3(2.0, -1.0, 0.5);
    EXPECT_LT((Vec3(p.x, p.y, p.z) - expected).norm(), 1e-6) << t;
  }
}

// Catches a pose kept for a run of equal times that leaks into the next run,
// across a range boundary of the pool or from the points list into the full
// cloud, and a result that depends on the number of threads: runs of equal
// times of every length, among them times before the first pose, after the
// last, 0 and −0, and NaN, must each give deskew_point's result bit for bit.
TEST(Deskew, ListsOfEqualTimeRunsMatchSinglePoints) {
  Scene scene;
  for (PoseBufferEntry& e : scene.poses) {
    e.body_rate = Vec3(0.3, -0.2, 1.5);
    e.world_acceleration = Vec3(0.5, 0.1, -0.2);
  }
  const DeskewFrame frame = scene.frame(0.004);
  const float times[] = {
      -0.02f, 0.0f, -0.0f, 0.013f, 0.025f, 0.05f, std::numeric_limits<float>::quiet_NaN(),
      0.097f, 0.2f};
  std::vector<brisel::ScanPoint> cloud;
  for (std::size_t run = 0; cloud.size() < 9000; ++run) {
    const float time = times[(run * 7) % std::size(times)];
    for (std::size_t r = 0; r < 1 + (run * 13) % 70; ++r) {
      const float x = static_cast<float>(cloud.size() % 97) * 0.3f - 10.0f;
      cloud.push_back({x, 2.0f - 0.5f * x, 0.1f * static_cast<float>(r), 1.0f, time});
    }
  }
  std::vector<brisel::ScanPoint> expected = cloud;
  for (brisel::ScanPoint& p : expected) deskew_point(frame, p);
  const auto same = [](const std::vector<brisel::ScanPoint>& a,
                       const std::vector<brisel::ScanPoint>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  };
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    // The list boundary falls inside a run.
    std::vector<brisel::ScanPoint> points(cloud.begin(), cloud.begin() + 3001);
    std::vector<brisel::ScanPoint> full(cloud.begin() + 3001, cloud.end());
    platform::parallel::run_with_threads(threads, [&] { deskew_points(frame, points, &full); });
    points.insert(points.end(), full.begin(), full.end());
    EXPECT_TRUE(same(points, expected)) << threads << " threads";
  }
}

}  // namespace
}  // namespace tavrine_reg
