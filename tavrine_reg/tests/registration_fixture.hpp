#pragma once

// A small structured scene for the registration tests: the walls, floor and
// ceiling of a room with a pillar, sampled on a grid, a local map built from
// it, and scans of it seen from a given LiDAR pose.

#include <cmath>
#include <random>
#include <vector>

#include "brisel/messages.hpp"
#include "iekf/state.hpp"
#include "orvik/local_map.hpp"

namespace tavrine_reg::test {

/// Points on the six faces of the room [−6, 6] × [−4, 4] × [−1.5, 2.5] and on
/// the four sides of a pillar [1, 2] × [0.5, 1.5], every `spacing` metres.
inline std::vector<Vec3> room_points(double spacing) {
  std::vector<Vec3> out;
  const auto face = [&](int fixed_axis, double value, Vec3 lo, Vec3 hi) {
    const int a = (fixed_axis + 1) % 3, b = (fixed_axis + 2) % 3;
    for (double u = lo[a]; u <= hi[a] + 1e-9; u += spacing) {
      for (double v = lo[b]; v <= hi[b] + 1e-9; v += spacing) {
        Vec3 p;
        p[fixed_axis] = value;
        p[a] = u;
        p[b] = v;
        out.push_back(p);
      }
    }
  };
  const Vec3 lo(-6.0, -4.0, -1.5), hi(6.0, 4.0, 2.5);
  for (int axis = 0; axis < 3; ++axis) {
    face(axis, lo[axis], lo, hi);
    face(axis, hi[axis], lo, hi);
  }
  const Vec3 plo(1.0, 0.5, -1.5), phi(2.0, 1.5, 2.5);
  for (int axis = 0; axis < 2; ++axis) {
    face(axis, plo[axis], plo, phi);
    face(axis, phi[axis], plo, phi);
  }
  return out;
}

/// The points of `room_points` at least 1.6 m from every edge of the room
/// and from the pillar: farther than a 27-cell neighbourhood of 0.5 m cells
/// reaches, so that every plane fit around them is the true plane.
inline std::vector<Vec3> away_from_edges(const std::vector<Vec3>& room) {
  constexpr double kMargin = 1.6;
  const Vec3 lo(-6.0, -4.0, -1.5), hi(6.0, 4.0, 2.5);
  std::vector<Vec3> out;
  for (const Vec3& p : room) {
    int near_faces = 0;
    for (int a = 0; a < 3; ++a)
      near_faces += (p[a] - lo[a] < kMargin || hi[a] - p[a] < kMargin) ? 1 : 0;
    const bool near_pillar = p.x() > 1.0 - kMargin && p.x() < 2.0 + kMargin &&
                             p.y() > 0.5 - kMargin && p.y() < 1.5 + kMargin;
    if (near_faces <= 1 && !near_pillar) out.push_back(p);
  }
  return out;
}

/// The world points seen from the LiDAR at `pose` (LiDAR → world), every
/// `stride`-th point, with uniform noise of ±`noise` metres per coordinate.
inline std::vector<brisel::ScanPoint> scan_of(const std::vector<Vec3>& world,
                                              const RigidTransform& pose, std::size_t stride,
                                              double noise, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(-noise, noise);
  const Mat3 Rt = pose.rotation.toRotationMatrix().transpose();
  std::vector<brisel::ScanPoint> out;
  for (std::size_t i = 0; i < world.size(); i += stride) {
    const Vec3 p = Rt * (world[i] - pose.translation) + Vec3(jitter(rng), jitter(rng), jitter(rng));
    out.push_back({static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()),
                   255.0f, 0.0f});
  }
  return out;
}

/// A map of the default size (131,072 voxels of 0.5 m) holding `world`.
inline orvik::LocalMap room_map(const std::vector<Vec3>& world) {
  orvik::LocalMap map = *orvik::LocalMap::create(131072, orvik::NeighbourMode::Block, 0.5f, 10.0f);
  std::vector<brisel::ScanPoint> points;
  for (const Vec3& p : world) {
    points.push_back({static_cast<float>(p.x()), static_cast<float>(p.y()),
                      static_cast<float>(p.z()), 255.0f, 0.0f});
  }
  map.insert_scan(std::span<const brisel::ScanPoint>(points), orvik::Pose{}, 1);
  return map;
}

}  // namespace tavrine_reg::test
