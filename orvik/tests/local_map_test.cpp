#include "orvik/local_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "map_test_support.hpp"

namespace {

using namespace orvik::testing;
using orvik::LocalMap;
using orvik::NeighbourMode;

// Catches capacities that would overflow the slot index or the allocation,
// and neighbour modes outside 0..3, getting through construction.
TEST(LocalMapCreate, ChecksCapacityAndMode) {
  const auto too_big = LocalMap::create(LocalMap::kMaxCapacity + 1, NeighbourMode::Block, 0.5f, 10);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind(), platform::ErrorKind::Value);
  EXPECT_FALSE(LocalMap::create(4, static_cast<NeighbourMode>(4), 0.5f, 10).ok());

  const auto empty = LocalMap::create(0, NeighbourMode::Cell, 0.5f, 10);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->capacity(), 0u);
  EXPECT_EQ(empty->inv_resolution(), 1.0f / 0.5f);
}

// Catches a wrong rotation formula or order of rotation and translation, and
// output not in input order.
TEST(LocalMapInsert, TransformRotatesThenTranslates) {
  orvik::Pose pose;
  pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  pose.translation = Eigen::Vector3d(10.0, 0.0, -1.0);
  const std::vector<Point> points{{1, 2, 3}, {0, 0, 0}};
  std::vector<orvik::KeyedPoint> out;
  orvik::transform_and_key(std::span<const Point>(points), pose, 0.5f, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].x, 8.0f, 1e-5f);
  EXPECT_NEAR(out[0].y, 1.0f, 1e-5f);
  EXPECT_NEAR(out[0].z, 2.0f, 1e-5f);
  EXPECT_EQ(out[0].key, orvik::voxel_hash(out[0].x, out[0].y, out[0].z, 0.5f));
  EXPECT_EQ(out[1].x, 10.0f);
  EXPECT_EQ(out[1].z, -1.0f);
}

// Catches points inserted one by one instead of one Gaussian per voxel, and
// a wrong mean or (population) covariance.
TEST(LocalMapInsert, OneVoxelGetsOneGaussianOfAllItsPoints) {
  LocalMap map = make_map(8);
  const std::vector<Point> points{{0.1f, 0.2f, 0.3f},
                                  {0.9f, 0.2f, 0.3f},
                                  {0.1f, 0.8f, 0.3f},
                                  {0.1f, 0.2f, 0.7f},
                                  {0.5f, 0.5f, 0.5f}};
  insert(map, points, 4);
  ASSERT_EQ(map.used(), 1u);
  const orvik::Distribution& d = map.slots()[0].distribution;
  EXPECT_EQ(d.count, 5u);
  EXPECT_EQ(d.last_stamp, 4u);
  EXPECT_EQ(map.current_stamp(), 4u);
  const orvik::Vec3f mean(0.34f, 0.38f, 0.42f);
  EXPECT_TRUE(d.mean.isApprox(mean, 1e-6f));
  orvik::Mat3f cov = orvik::Mat3f::Zero();
  for (const Point& p : points) {
    const orvik::Vec3f dev = orvik::Vec3f(p.x, p.y, p.z) - mean;
    cov += dev * dev.transpose() / 5.0f;
  }
  EXPECT_TRUE(d.covariance.to_matrix().isApprox(cov, 1e-5f));
  EXPECT_EQ(map.slots()[0].key, orvik::voxel_hash(mean.x(), mean.y(), mean.z(), 1.0f));
}

// Catches NaN or infinity entering the map, and non-finite points taking
// finite ones down with them: a NaN coordinate keys to cell (0, 0, 0), the
// voxel of the first point, whose Gaussian must still be filed.
TEST(LocalMapInsert, NonFinitePointsAreDroppedBeforeGrouping) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  LocalMap map = make_map(8);
  // Through the rotation a non-finite coordinate turns all three into NaN.
  insert(map,
         {{0.5f, 0.5f, 0.5f},
          {kNaN, 5.5f, 5.5f},
          {std::numeric_limits<float>::infinity(), 0, 0},
          {3.5f, 3.5f, 3.5f}},
         1);
  ASSERT_EQ(map.used(), 2u);
  for (const std::int32_t key : {unit_cell_key(0, 0, 0), unit_cell_key(3, 3, 3)}) {
    const orvik::Voxel* voxel = map.find(key);
    ASSERT_NE(voxel, nullptr) << key;
    EXPECT_EQ(voxel->distribution.count, 1u);
    EXPECT_TRUE(voxel->distribution.mean.allFinite());
  }
}

// Catches a filling scan that replaces in any order but insertion order, or
// that skips the rebuild once the map is full.
TEST(LocalMapReplace, FillingScanReplacesInInsertionOrder) {
  LocalMap map = make_map(4);
  std::vector<Point> points;
  std::vector<std::int32_t> keys;
  for (int i = 0; i < 6; ++i) {
    points.push_back(cell_points(i, 0, 0)[0]);
    keys.push_back(unit_cell_key(i, 0, 0));
  }
  std::sort(keys.begin(), keys.end());  // runs are filed in ascending key order
  CapturedLog log;
  insert(map, points, 1);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(map.used(), 4u);
  EXPECT_EQ(slot_of(map, keys[0]), -1);
  EXPECT_EQ(slot_of(map, keys[1]), -1);
  EXPECT_EQ(slot_of(map, keys[4]), 0);
  EXPECT_EQ(slot_of(map, keys[5]), 1);
  EXPECT_EQ(slot_of(map, keys[2]), 2);
  EXPECT_EQ(slot_of(map, keys[3]), 3);
  EXPECT_EQ(map.cursor(), 0u);  // reset by the rebuild
  const std::vector<std::uint32_t> order(map.eviction_order().begin(), map.eviction_order().end());
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2, 3}));  // all age 0: by slot
}

// Catches a victim taken twice in one scan, hits that move the cursor, and
// missing or extra warnings once the eviction order is used up.
TEST(LocalMapReplace, FullMapReplacesEachVictimOnceThenDrops) {
  // Cells along x; the hit is the old voxel with the smallest key, the new
  // voxels all have larger keys, so the hit is filed first.
  std::vector<std::pair<std::int32_t, int>> cells;
  for (int i = 0; i < 40; ++i) cells.emplace_back(unit_cell_key(i, 0, 0), i);
  std::vector<std::pair<std::int32_t, int>> old_cells(cells.begin(), cells.begin() + 4);
  std::sort(old_cells.begin(), old_cells.end());
  const auto hit = old_cells.front();
  std::vector<std::pair<std::int32_t, int>> new_cells;
  for (auto it = cells.begin() + 4; it != cells.end() && new_cells.size() < 6; ++it) {
    if (it->first > hit.first) new_cells.push_back(*it);
  }
  ASSERT_EQ(new_cells.size(), 6u);
  std::sort(new_cells.begin(), new_cells.end());

  LocalMap map = make_map(4);
  std::vector<Point> first;
  for (const auto& c : old_cells) first.push_back(cell_points(c.second, 0, 0)[0]);
  insert(map, first, 1);
  std::vector<Point> second = cell_points(hit.second, 0, 0);
  for (const auto& c : new_cells) second.push_back(cell_points(c.second, 0, 0)[0]);

  CapturedLog log;
  insert(map, second, 2);
  EXPECT_EQ(log.records(), std::vector<std::string>(2, kTooManyReplacements));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(slot_of(map, new_cells[i].first), static_cast<long>(i)) << i;
  }
  EXPECT_EQ(slot_of(map, new_cells[4].first), -1);
  EXPECT_EQ(slot_of(map, new_cells[5].first), -1);
}

// Catches a map of capacity 0 that files anything or fails silently.
TEST(LocalMapReplace, ZeroCapacityDropsEveryGaussianWithAWarning) {
  LocalMap map = make_map(0);
  CapturedLog log;
  insert(map, {cell_points(0, 0, 0)[0], cell_points(1, 0, 0)[0], cell_points(0, 2, 0)[0]}, 1);
  EXPECT_EQ(log.records().size(), 3u);
  EXPECT_EQ(map.used(), 0u);
  insert(map, {}, 2);  // nothing to rank, nothing to fail
  EXPECT_EQ(map.current_stamp(), 2u);
}

/// Inserts one voxel of `points` points in unit cell (ix, 0, 0) at `stamp`
/// and returns its key.
std::int32_t add_voxel(LocalMap& map, int ix, int points, std::uint64_t stamp) {
  insert(map, cell_points(ix, 0, 0, points), stamp);
  return unit_cell_key(ix, 0, 0);
}

std::vector<long> order_as_slots(const LocalMap& map, const std::vector<std::int32_t>& keys) {
  std::vector<long> slots;
  for (const std::int32_t key : keys) slots.push_back(slot_of(map, key));
  return slots;
}

std::vector<long> eviction_order(const LocalMap& map) {
  return std::vector<long>(map.eviction_order().begin(), map.eviction_order().end());
}

// Catches a wrong ranking: by age per point, largest first, from ages
// measured at the end of the previous scan; the next scan's new voxels
// replace in that order. Stamps beyond 2^53 take the exact path only.
TEST(LocalMapReplace, VictimsGoByAgePerPoint) {
  for (const std::uint64_t base : {std::uint64_t{0}, std::uint64_t{1} << 60}) {
    SCOPED_TRACE(base);
    LocalMap map = make_map(4);
    const std::int32_t a = add_voxel(map, 0, 1, base + 1);  // age 4 / 1 point at stamp 5
    const std::int32_t b = add_voxel(map, 1, 5, base + 1);  // 4 / 5
    const std::int32_t c = add_voxel(map, 2, 2, base + 3);  // 2 / 2
    const std::int32_t d = add_voxel(map, 3, 1, base + 5);  // 0 / 1, fills the map
    EXPECT_EQ(eviction_order(map), order_as_slots(map, {a, c, b, d}));

    const long slot_a = slot_of(map, a), slot_c = slot_of(map, c);
    std::vector<std::int32_t> fresh{unit_cell_key(10, 0, 0), unit_cell_key(11, 0, 0)};
    insert(map, {cell_points(10, 0, 0)[0], cell_points(11, 0, 0)[0]}, base + 6);
    std::sort(fresh.begin(), fresh.end());
    EXPECT_EQ(slot_of(map, fresh[0]), slot_a);
    EXPECT_EQ(slot_of(map, fresh[1]), slot_c);
    EXPECT_EQ(slot_of(map, b), 1);
  }
}

// Catches ties broken by anything but the slot (the map must not depend on
// sort internals), inexact comparison of 10/5 against 4/2, a wrapped-around
// age when a stamp goes backwards, and a gated-off hit that does not refresh
// the voxel's age.
TEST(LocalMapReplace, TiesBackwardStampsAndGatedHits) {
  {
    SCOPED_TRACE("age 10 over 5 points ties age 4 over 2 points");
    for (const bool five_first : {true, false}) {
      LocalMap map = make_map(3);
      std::int32_t p = 0, q = 0;
      if (five_first) {
        p = add_voxel(map, 0, 5, 10);
        q = add_voxel(map, 1, 2, 16);
      } else {
        q = add_voxel(map, 1, 2, 16);
        p = add_voxel(map, 0, 5, 10);
      }
      const std::int32_t r = add_voxel(map, 2, 1, 20);
      const std::vector<long> ties =
          five_first ? order_as_slots(map, {p, q, r}) : order_as_slots(map, {q, p, r});
      EXPECT_EQ(eviction_order(map), ties);
    }
  }
  {
    SCOPED_TRACE("a stamp below a voxel's stamp gives age 0");
    LocalMap map = make_map(2);
    const std::int32_t a = add_voxel(map, 0, 1, 1);
    const std::int32_t b = add_voxel(map, 1, 1, 10);
    insert(map, cell_points(0, 0, 0), 5);  // hits a
    EXPECT_EQ(eviction_order(map), order_as_slots(map, {a, b}));
  }
  {
    SCOPED_TRACE("a gated-off hit still makes the voxel young");
    LocalMap map = make_map(2);
    insert(map, {{0.05f, 0.05f, 0.05f}, {0.06f, 0.05f, 0.05f}, {0.05f, 0.06f, 0.05f}}, 1);
    const std::int32_t a = unit_cell_key(0, 0, 0);
    const std::int32_t b = add_voxel(map, 1, 3, 2);
    insert(map, {{0.95f, 0.95f, 0.95f}}, 7);  // same voxel, far in its own metric
    EXPECT_EQ(map.find(a)->distribution.count, 3u);
    EXPECT_EQ(map.find(a)->distribution.last_stamp, 7u);
    EXPECT_EQ(eviction_order(map), order_as_slots(map, {b, a}));
  }
}

// Catches an empty scan that skips the rebuild: ages move on with the stamp
// even when nothing is inserted.
TEST(LocalMapReplace, EmptyScanStillRebuildsTheOrder) {
  LocalMap map = make_map(2);
  std::vector<Point> points = cell_points(0, 0, 0, 4);
  points.push_back(cell_points(1, 0, 0)[0]);
  insert(map, points, 1);
  const std::int32_t four = unit_cell_key(0, 0, 0), one = unit_cell_key(1, 0, 0);
  EXPECT_EQ(eviction_order(map), (std::vector<long>{0, 1}));  // all age 0
  insert(map, {}, 5);                                         // ages 4 / 4 points and 4 / 1 point
  EXPECT_EQ(map.current_stamp(), 5u);
  EXPECT_EQ(map.used(), 2u);
  EXPECT_EQ(eviction_order(map), order_as_slots(map, {one, four}));
}

}  // namespace

namespace {

// Catches undefined behaviour and broken invariants on hostile input (the
// sanitizer build turns the former into failures): non-finite and huge
// coordinates and poses, degenerate resolutions and sensitivities, stamps
// that jump and fall back. The map must keep every voxel finite and
// findable under its own key, and plane queries must stay quiet.
TEST(LocalMapHostileInput, NoNonFiniteVoxelAndAConsistentIndex) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float odd_values[] = {kNaN, kInf, -kInf, 3e38f, -3e38f, 1e-40f, -0.0f, 2147483648.0f};
  const struct {
    float resolution, sensitivity;
  } settings[] = {{0.5f, 10.0f}, {0.0f, 10.0f},   {-1.0f, 0.0f},
                  {kNaN, kNaN},  {1e-30f, -5.0f}, {kInf, kInf}};
  const std::uint64_t stamps[] = {5, 5, 3, std::numeric_limits<std::uint64_t>::max(), 0, 9};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> near(-3.0f, 3.0f);
  for (const auto& s : settings) {
    SCOPED_TRACE(::testing::Message()
                 << "resolution " << s.resolution << " sensitivity " << s.sensitivity);
    CapturedLog log;
    LocalMap map = make_map(16, s.resolution, NeighbourMode::Block, s.sensitivity);
    for (std::size_t scan = 0; scan < std::size(stamps); ++scan) {
      std::vector<Point> points;
      for (int i = 0; i < 200; ++i) {
        Point p{near(rng), near(rng), near(rng)};
        if (i % 7 == 0) p.x = odd_values[static_cast<std::size_t>(i / 7) % std::size(odd_values)];
        if (i % 11 == 0) p.z = odd_values[static_cast<std::size_t>(i / 11) % std::size(odd_values)];
        points.push_back(p);
      }
      orvik::Pose pose;
      if (scan == 2) pose.translation = Eigen::Vector3d(1e300, -1e300, 0.0);
      if (scan == 3) pose.rotation.coeffs() << 0.0, std::nan(""), 0.0, 1.0;
      map.insert_scan(std::span<const Point>(points), pose, stamps[scan]);
      ASSERT_LE(map.used(), map.capacity());
      for (std::size_t i = 0; i < map.used(); ++i) {
        const orvik::Voxel& voxel = map.slots()[i];
        ASSERT_TRUE(voxel.occupied);
        ASSERT_EQ(map.find(voxel.key), &voxel) << "slot " << i;
        ASSERT_TRUE(voxel.distribution.mean.allFinite()) << "slot " << i;
        ASSERT_TRUE(voxel.distribution.covariance.all_finite()) << "slot " << i;
      }
      for (const Point& p : points) {
        const orvik::PlaneFit fit = map.plane_query(orvik::Vec3f(p.x, p.y, p.z));
        if (fit.found) {
          ASSERT_TRUE(fit.normal.allFinite() && std::isfinite(fit.d));
        }
      }
    }
  }
}

}  // namespace
