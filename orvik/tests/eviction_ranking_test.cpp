// Whole-map properties of insertion: the same scans give the same map bit
// for bit whatever the number of threads, and the victims of a large map
// follow the exact ranking even where the map ranks only a prefix ahead.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "map_test_support.hpp"
#include "orvik/local_map.hpp"
#include "platform/parallel.hpp"

namespace {

using namespace orvik::testing;
using orvik::LocalMap;

/// Scans of a drive through a random scene: clustered points (several per
/// voxel), exact duplicates and points on cell boundaries, moving on with
/// every scan so that old voxels get replaced.
std::vector<std::vector<Point>> drive(int scans, int points_per_scan) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> spread(-15.0f, 15.0f);
  std::normal_distribution<float> jitter(0.0f, 0.08f);
  std::vector<std::vector<Point>> out;
  for (int s = 0; s < scans; ++s) {
    std::vector<Point> scan;
    const float shift = 4.0f * static_cast<float>(s);
    while (static_cast<int>(scan.size()) < points_per_scan) {
      const Point centre{spread(rng) + shift, spread(rng), spread(rng) * 0.3f};
      for (int k = 0; k < 4; ++k) {
        scan.push_back({centre.x + jitter(rng), centre.y + jitter(rng), centre.z + jitter(rng)});
      }
      scan.push_back(scan.back());                                 // duplicate
      scan.push_back({std::floor(centre.x), centre.y, centre.z});  // on a boundary
    }
    out.push_back(std::move(scan));
  }
  return out;
}

LocalMap map_after(const std::vector<std::vector<Point>>& scans, std::uint64_t capacity,
                   std::uint64_t first_stamp, std::size_t threads) {
  LocalMap map = make_map(capacity, 0.5f);
  platform::parallel::run_with_threads(threads, [&] {
    std::uint64_t stamp = first_stamp;
    for (const auto& scan : scans) {
      orvik::Pose pose;
      pose.rotation = Eigen::Quaterniond(
          Eigen::AngleAxisd(0.01 * static_cast<double>(stamp), Eigen::Vector3d::UnitZ()));
      map.insert_scan(std::span<const Point>(scan), pose, stamp);
      stamp += 1 + stamp % 3;  // gaps, as dropped clouds leave
    }
  });
  return map;
}

bool same_bits(const orvik::Voxel& a, const orvik::Voxel& b) {
  const orvik::Distribution &x = a.distribution, &y = b.distribution;
  return a.key == b.key && a.occupied == b.occupied && x.count == y.count &&
         x.last_stamp == y.last_stamp && std::memcmp(x.mean.data(), y.mean.data(), 12) == 0 &&
         std::memcmp(&x.covariance, &y.covariance, sizeof(orvik::SymMat3f)) == 0;
}

// Catches any dependence on thread timing: sort ties, summation order inside
// a voxel, ranking ties. Small capacity ranks whole orders, the larger one
// ranks prefixes; all replace heavily. Stamps beyond 2^53 rank the whole
// order by the exact comparison in the parallel sort, which only runs in
// parallel on thousands of items.
TEST(LocalMapDeterminism, OneAndFourThreadsGiveTheSameMap) {
  const auto scans = drive(10, 6000);
  const struct {
    std::uint64_t capacity;
    std::uint64_t first_stamp;
  } cases[] = {{3000, 3}, {20000, 3}, {20000, (std::uint64_t{1} << 53) + 3}};
  for (const auto& [capacity, first_stamp] : cases) {
    SCOPED_TRACE(::testing::Message() << capacity << " from stamp " << first_stamp);
    CapturedLog log;  // keeps the expected drop warnings off the output
    const LocalMap one = map_after(scans, capacity, first_stamp, 1);
    const LocalMap four = map_after(scans, capacity, first_stamp, 4);
    ASSERT_EQ(one.used(), capacity);
    ASSERT_EQ(four.used(), capacity);
    EXPECT_EQ(one.cursor(), four.cursor());
    for (std::size_t i = 0; i < capacity; ++i) {
      ASSERT_TRUE(same_bits(one.slots()[i], four.slots()[i])) << "slot " << i;
      ASSERT_EQ(one.eviction_order()[i], four.eviction_order()[i]) << "entry " << i;
    }
    // Plane queries from many threads read the same map the same way.
    const auto& probe = scans.back();
    std::vector<orvik::PlaneFit> serial(probe.size()), parallel(probe.size());
    for (std::size_t i = 0; i < probe.size(); ++i) {
      serial[i] = one.plane_query(orvik::Vec3f(probe[i].x, probe[i].y, probe[i].z));
    }
    platform::parallel::run_with_threads(4, [&] {
      platform::parallel::for_each(probe.size(), [&](std::size_t i) {
        parallel[i] = one.plane_query(orvik::Vec3f(probe[i].x, probe[i].y, probe[i].z));
      });
    });
    for (std::size_t i = 0; i < probe.size(); ++i) {
      ASSERT_EQ(serial[i].found, parallel[i].found);
      ASSERT_EQ(serial[i].normal, parallel[i].normal);
      ASSERT_EQ(serial[i].d, parallel[i].d);
    }
  }
}

// Catches a ranked prefix that misses a victim, or a rest ranked from ages
// the scan has already changed: a scan that replaces more voxels than the
// map ranked ahead must still take them in exact order (age / count by
// 128-bit products, ties by slot) as of the end of the previous scan.
TEST(LocalMapRanking, LargeReplacementFollowsTheExactRanking) {
  constexpr std::uint64_t kCapacity = 12000;
  LocalMap map = make_map(kCapacity);
  std::mt19937 rng(99);
  // Fill beyond capacity over eleven scans with voxels of 1 to 4 points, and
  // hit old voxels now and then so that ages and counts vary.
  std::uint64_t stamp = 0;
  for (int s = 0; s < 11; ++s) {
    std::vector<Point> scan;
    for (int i = 0; i < 1200; ++i) {
      const int n = s * 1200 + i;
      const auto cell = cell_points(n % 100, n / 100, 0, 1 + n % 4);
      scan.insert(scan.end(), cell.begin(), cell.end());
    }
    for (int i = 0; i < 300 && s > 0; ++i) {
      const int n = static_cast<int>(rng() % static_cast<unsigned>(s * 1200));
      scan.push_back(cell_points(n % 100, n / 100, 0)[0]);
    }
    stamp += 1 + static_cast<std::uint64_t>(s % 3);
    insert(map, scan, stamp);
  }
  ASSERT_EQ(map.used(), kCapacity);

  // The exact ranking as of the last rebuild.
  std::vector<std::uint32_t> expected(kCapacity);
  for (std::uint32_t i = 0; i < kCapacity; ++i) expected[i] = i;
  const auto age = [&](std::uint32_t slot) {
    const std::uint64_t last = map.slots()[slot].distribution.last_stamp;
    return stamp > last ? stamp - last : 0;
  };
  std::sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::uint64_t ca = map.slots()[a].distribution.count;
    const std::uint64_t cb = map.slots()[b].distribution.count;
    if (age(a) * cb != age(b) * ca) return age(a) * cb > age(b) * ca;
    return a < b;
  });

  // 6000 new one-point voxels, filed in ascending key order.
  std::vector<Point> fresh;
  std::vector<std::int32_t> keys;
  for (int i = 0; i < 6000; ++i) {
    fresh.push_back(cell_points(i % 100, i / 100, 50)[0]);
    keys.push_back(unit_cell_key(i % 100, i / 100, 50));
    ASSERT_EQ(map.find(keys.back()), nullptr);
  }
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(std::set<std::int32_t>(keys.begin(), keys.end()).size(), keys.size());
  insert(map, fresh, stamp + 2);
  for (std::size_t j = 0; j < keys.size(); ++j) {
    ASSERT_EQ(slot_of(map, keys[j]), static_cast<long>(expected[j])) << "victim " << j;
  }
}

}  // namespace
