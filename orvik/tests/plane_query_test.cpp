#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "map_test_support.hpp"
#include "orvik/local_map.hpp"

namespace {

using namespace orvik::testing;
using orvik::LocalMap;
using orvik::NeighbourMode;
using orvik::Vec3f;

/// Points on the plane n·x = offset on a square grid of `half` metres around
/// its point closest to `near`, spaced `step` metres.
std::vector<Point> plane_points(const Vec3f& n, float offset, const Vec3f& near, float half,
                                float step) {
  const Vec3f centre = near - (n.dot(near) - offset) * n;
  const Vec3f u = n.unitOrthogonal();
  const Vec3f v = n.cross(u);
  std::vector<Point> points;
  for (float a = -half; a <= half; a += step) {
    for (float b = -half; b <= half; b += step) {
      const Vec3f p = centre + a * u + b * v;
      points.push_back({p.x(), p.y(), p.z()});
    }
  }
  return points;
}

// Catches a wrong eigenvector pick or sign convention of the offset: points
// sampled on known planes must give their normal (up to sign) and an offset
// that puts the plane through them. Tolerances: single-precision rounding of
// coordinates around 10 m.
TEST(PlaneQuery, FitsKnownPlanes) {
  const struct {
    Vec3f normal;
    float offset;
    Vec3f near;
  } planes[] = {
      {Vec3f(1, 2, 2) / 3.0f, 2.0f, Vec3f(3, -4, 1)},
      {Vec3f(0.6f, 0.8f, 0.0f), -3.0f, Vec3f(-7, 2, 5)},
      {Vec3f(0.0f, -0.28f, 0.96f), 10.0f, Vec3f(1, 1, 9)},
  };
  for (const auto& plane : planes) {
    SCOPED_TRACE(plane.normal.transpose());
    LocalMap map = make_map(20000, 0.5f);
    insert(map, plane_points(plane.normal, plane.offset, plane.near, 3.0f, 0.1f), 1);
    const std::vector<Point> queries =
        plane_points(plane.normal, plane.offset, plane.near, 1.0f, 0.45f);
    for (const Point& q : queries) {
      const Vec3f x(q.x, q.y, q.z);
      const orvik::PlaneFit fit = map.plane_query(x);
      ASSERT_TRUE(fit.found) << x.transpose();
      EXPECT_NEAR(fit.normal.norm(), 1.0f, 1e-5f);
      EXPECT_NEAR(std::abs(fit.normal.dot(plane.normal)), 1.0f, 1e-5f);
      EXPECT_NEAR(fit.normal.dot(x) + fit.d, 0.0f, 1e-4f);
    }
  }
}

// Catches rounding noise in the normal of an exactly flat patch: with zero
// variance in z the normal is exactly (0, 0, ±1) and d exactly ∓1.
TEST(PlaneQuery, ExactlyFlatPatchGivesAnExactNormal) {
  LocalMap map = make_map(1000, 0.5f);
  std::vector<Point> points;
  for (float i = 0; i < 40; ++i) {
    for (float j = 0; j < 40; ++j) points.push_back({0.05f * i - 1.0f, 0.05f * j - 1.0f, 1.0f});
  }
  insert(map, points, 1);
  const orvik::PlaneFit fit = map.plane_query(Vec3f(0.1f, 0.2f, 1.1f));
  ASSERT_TRUE(fit.found);
  EXPECT_EQ(fit.normal.x(), 0.0f);
  EXPECT_EQ(fit.normal.y(), 0.0f);
  EXPECT_EQ(std::abs(fit.normal.z()), 1.0f);
  EXPECT_EQ(fit.d, -fit.normal.z());
}

// Catches an isotropy test on the absolute size of the covariance: every
// patch whose eigenvalues all lay below about 1e-3 m² took the isotropic
// branch and got a normal lying in the patch. Rectangles of 3s × s with
// normal (0.6, 0, 0.8), s from 1 mm to 1 m, each inside one voxel of side
// 10s; the 2 cm one is the 6 × 2 cm patch of four points at resolution
// 0.1 m. Tolerance: covariance rounding of a few ulps of the largest
// eigenvalue (2.25 s²) over the gap to the middle one (0.25 s²), well below
// 1e-4 rad. The 1 mm patch is below the floor of the normal's length: its
// cross product is about 0.45 s⁴ < 1e-12, so no plane.
TEST(PlaneQuery, SmallPatchesGiveTheirNormal) {
  const Vec3f n(0.6f, 0.0f, 0.8f);
  const Vec3f u(0.8f, 0.0f, -0.6f), v(0.0f, 1.0f, 0.0f);
  const struct {
    float s;
    bool found;
  } cases[] = {{0.02f, true}, {0.001f, false}, {0.002f, true}, {0.005f, true},
               {0.05f, true}, {0.1f, true},    {0.3f, true},   {1.0f, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    LocalMap map = make_map(100, 10.0f * c.s);
    const Vec3f centre = c.s * Vec3f(5.3f, 4.9f, 5.1f);
    std::vector<Point> corners;
    for (const float a : {-1.5f, 1.5f}) {
      for (const float b : {-0.5f, 0.5f}) {
        const Vec3f p = centre + (a * c.s) * u + (b * c.s) * v;
        corners.push_back({p.x(), p.y(), p.z()});
      }
    }
    insert(map, corners, 1);
    ASSERT_EQ(map.used(), 1u);
    const orvik::PlaneFit fit = map.plane_query(centre);
    ASSERT_EQ(fit.found, c.found);
    if (!fit.found) continue;
    const Eigen::Vector3d got = fit.normal.cast<double>();
    EXPECT_NEAR(got.norm(), 1.0, 1e-6);
    EXPECT_LT(got.cross(n.cast<double>()).norm(), 1e-4) << fit.normal.transpose();
  }
}

// Catches a plane reported with a zero normal: at coordinates near 3e9 m,
// 100 km apart, every point saturates into one cell, and the cross products
// of the covariance's rows square past single precision.
TEST(PlaneQuery, NoPlaneWhenTheNormalCannotBeScaled) {
  std::vector<Point> points;
  for (float i = 0; i < 4; ++i) {
    for (float j = 0; j < 4; ++j) {
      points.push_back({3e9f + 1e5f * i, 3e9f + 1e5f * j, 3e9f + 1e4f * (i * j)});
    }
  }
  LocalMap map = make_map(100);
  insert(map, points, 1);
  ASSERT_EQ(map.used(), 1u);
  const orvik::PlaneFit fit = map.plane_query(Vec3f(3e9f, 3e9f, 3e9f));
  EXPECT_FALSE(fit.found) << fit.normal.transpose();
}

// Catches planes reported where there is none: no points, fewer than three
// pooled points, a round blob.
TEST(PlaneQuery, NoPlaneWithoutAFlatPatch) {
  std::vector<Point> blob;
  for (float i = 0; i < 6; ++i) {
    for (float j = 0; j < 6; ++j) {
      for (float k = 0; k < 6; ++k) blob.push_back({0.3f * i, 0.3f * j, 0.3f * k});
    }
  }
  const struct {
    const char* what;
    std::vector<Point> points;
  } cases[] = {
      {"empty map", {}},
      {"two one-point voxels", {{0.5f, 0.5f, 0.5f}, {1.5f, 0.5f, 0.5f}}},
      {"round blob", blob},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalMap map = make_map(100);
    insert(map, c.points, 1);
    EXPECT_FALSE(map.plane_query(Vec3f(0.9f, 0.6f, 0.7f)).found);
  }
}

// Catches a wrong neighbour table or prefix per mode, truncation instead of
// floor for negative coordinates, and pooling from two cells away. The
// query point lies in cell (−3, −2, −1); a flat patch sits in one cell at
// the given offset from it.
TEST(PlaneQuery, NeighbourModesPoolTheirPrefixAtNegativeCoordinates) {
  const struct {
    NeighbourMode mode;
    int dx, dy, dz;
    bool found;
  } cases[] = {
      {NeighbourMode::Cell, 0, 0, 0, true},    {NeighbourMode::Cell, 1, 0, 0, false},
      {NeighbourMode::Faces, 0, 0, -1, true},  {NeighbourMode::Faces, -1, 0, 0, true},
      {NeighbourMode::Faces, 1, 1, 0, false},  {NeighbourMode::Edges, 1, 1, 0, true},
      {NeighbourMode::Edges, -1, 0, -1, true}, {NeighbourMode::Edges, 0, -1, -1, true},
      {NeighbourMode::Edges, 1, 1, 1, false},  {NeighbourMode::Block, -1, -1, -1, true},
      {NeighbourMode::Block, 1, -1, 1, true},  {NeighbourMode::Block, 2, 0, 0, false},
      {NeighbourMode::Block, 0, -2, 0, false}, {NeighbourMode::Block, 1, 1, -2, false},
  };
  const Vec3f query(-2.3f, -1.7f, -0.2f);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << " offset " << c.dx
                                      << " " << c.dy << " " << c.dz);
    LocalMap map = make_map(16, 1.0f, c.mode);
    const float x = static_cast<float>(-3 + c.dx), y = static_cast<float>(-2 + c.dy),
                z = static_cast<float>(-1 + c.dz) + 0.5f;
    insert(map,
           {{x + 0.2f, y + 0.2f, z},
            {x + 0.8f, y + 0.2f, z},
            {x + 0.2f, y + 0.8f, z},
            {x + 0.8f, y + 0.7f, z}},
           1);
    ASSERT_EQ(map.used(), 1u);
    EXPECT_EQ(map.plane_query(query).found, c.found);
  }
}

// Catches neighbour keys that do not wrap around the 32-bit index range: the
// query cell's index saturates at the top of the range, and its neighbour
// one cell up is the cell at the bottom, where the patch lies.
TEST(PlaneQuery, NeighbourIndicesWrapAtTheSaturatedEdge) {
  LocalMap map = make_map(16, 1.0f, NeighbourMode::Faces);
  insert(map, {{-3e9f, 0.2f, 0.2f}, {-3e9f, 0.8f, 0.2f}, {-3e9f, 0.2f, 0.8f}, {-3e9f, 0.8f, 0.7f}},
         1);
  ASSERT_EQ(map.used(), 1u);
  EXPECT_TRUE(map.plane_query(Vec3f(3e9f, 0.5f, 0.5f)).found);
  EXPECT_FALSE(map.plane_query(Vec3f(3e9f, 2.5f, 0.5f)).found);
}

// The pooling order of a plane query: the cell, its 6 face, 12 edge and 8
// corner neighbours, as offsets (dx, dy, dz).
constexpr int kPoolingOrder[27][3] = {
    {0, 0, 0},   {-1, 0, 0}, {1, 0, 0},   {0, 1, 0},   {0, -1, 0},  {0, 0, -1},   {0, 0, 1},
    {1, 1, 0},   {-1, 1, 0}, {1, -1, 0},  {-1, -1, 0}, {1, 0, 1},   {-1, 0, 1},   {1, 0, -1},
    {-1, 0, -1}, {0, 1, 1},  {0, -1, 1},  {0, 1, -1},  {0, -1, -1}, {1, 1, 1},    {-1, 1, 1},
    {1, -1, 1},  {1, 1, -1}, {-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}, {-1, -1, -1},
};

float squared_length(const Vec3f& v) { return (v.x() * v.x() + v.y() * v.y()) + v.z() * v.z(); }

/// The plane fit step by step from the public pieces: pool the voxels of the
/// first `cells` offsets in order, take the extreme eigenvalues, and the
/// longest cross product of two rows of cov − λmin·I (ties to B, then A).
orvik::PlaneFit reference_fit(const LocalMap& map, const Vec3f& p, std::size_t cells) {
  const std::int32_t ix = orvik::cell_index(p.x() * map.inv_resolution());
  const std::int32_t iy = orvik::cell_index(p.y() * map.inv_resolution());
  const std::int32_t iz = orvik::cell_index(p.z() * map.inv_resolution());
  orvik::Distribution pooled;
  for (std::size_t c = 0; c < cells; ++c) {
    const auto* voxel = map.find(orvik::cell_key(ix + kPoolingOrder[c][0], iy + kPoolingOrder[c][1],
                                                 iz + kPoolingOrder[c][2]));
    if (voxel != nullptr) orvik::merge_distribution(pooled, voxel->distribution);
  }
  if (pooled.count < 3) return {};
  const std::array<float, 3> l = orvik::symmetric_eigenvalues(pooled.covariance);
  const float lmin = std::min({l[0], l[1], l[2]}), lmax = std::max({l[0], l[1], l[2]});
  if (lmax < 1e-9f || lmin / lmax > 0.5f) return {};
  orvik::Mat3f m = pooled.covariance.to_matrix();
  m.diagonal().array() -= lmin;
  const Vec3f r0 = m.row(0), r1 = m.row(1), r2 = m.row(2);
  const Vec3f a = r1.cross(r2), b = r2.cross(r0), c = r0.cross(r1);
  const float a2 = squared_length(a), b2 = squared_length(b), c2 = squared_length(c);
  const Vec3f v = (c2 > a2 && c2 > b2) ? c : (a2 > b2 ? a : b);
  const float len = std::sqrt(squared_length(v));
  if (!(len > 1e-12f) || !std::isfinite(len)) return {};
  orvik::PlaneFit fit;
  fit.found = true;
  fit.normal = Vec3f(v.x() / len, v.y() / len, v.z() / len);
  fit.d = -((fit.normal.x() * pooled.mean.x() + fit.normal.y() * pooled.mean.y()) +
            fit.normal.z() * pooled.mean.z());
  return fit;
}

// Catches neighbours pooled in another order (single-precision pooling is
// not associative, so the fit would differ in its last bits) and a changed
// choice among the three cross products: every mode must give the
// step-by-step fit bit for bit, around a noisy slanted surface that fills
// the block only in part.
TEST(PlaneQuery, PoolsInTableOrderBitForBit) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> across(-1.9f, 1.9f);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<Point> points;
  for (int i = 0; i < 3000; ++i) {
    const float u = across(rng), v = across(rng);
    points.push_back({-0.5f + u, 4.5f + v, -6.5f + 0.3f * u - 0.2f * v + noise(rng)});
  }
  const std::size_t cells_per_mode[] = {1, 7, 19, 27};
  for (std::size_t mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    LocalMap map = make_map(1000, 1.0f, static_cast<NeighbourMode>(mode));
    insert(map, points, 1);
    int found = 0;
    for (int i = 0; i < 200; ++i) {
      const Vec3f q(-0.5f + across(rng), 4.5f + across(rng), -6.5f + across(rng) * 0.5f);
      const orvik::PlaneFit want = reference_fit(map, q, cells_per_mode[mode]);
      const orvik::PlaneFit got = map.plane_query(q);
      ASSERT_EQ(got.found, want.found) << q.transpose();
      if (!want.found) continue;
      ++found;
      ASSERT_EQ(got.normal, want.normal) << q.transpose();
      ASSERT_EQ(got.d, want.d) << q.transpose();
    }
    EXPECT_GT(found, 20);
  }
}

}  // namespace
