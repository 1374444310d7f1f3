#include "filtering/voxel_downsample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "orvik/voxel_hash.hpp"
#include "platform/parallel.hpp"

namespace brisel {
namespace {

ScanPoint point(float x, float time = 0.0f, float y = 0.5f, float z = 0.5f) {
  return ScanPoint{x, y, z, 10.0f, time};
}

// Equal bit for bit (0 and -0 differ), unlike operator==.
bool same_bits(const std::vector<ScanPoint>& a, const std::vector<ScanPoint>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(ScanPoint)) == 0);
}

std::vector<ScanPoint> downsample(const std::vector<ScanPoint>& full, bool timed, float leaf = 1.0f,
                                  std::uint64_t skip = 1) {
  std::vector<KeyedPoint> keyed;
  std::vector<ScanPoint> out;
  tavrine_core::TimingSet timing;
  EXPECT_TRUE(keyed_downsample(full, skip, leaf, keyed, out, timed, timing).ok());
  return out;
}

// Catches the mean itself (or the first point) output instead of the real
// point nearest to it, and ties not broken by time, then x.
TEST(VoxelDownsample, MedoidChoice) {
  EXPECT_EQ(downsample({point(0.0f), point(0.1f), point(0.2f), point(0.9f)}, true),
            std::vector<ScanPoint>{point(0.2f)});
  // 0.25 and 0.75 lie at the same squared distance from the mean 0.5.
  EXPECT_EQ(downsample({point(0.75f, 0.1f), point(0.25f, 0.2f)}, true),
            std::vector<ScanPoint>{point(0.75f, 0.1f)});
  EXPECT_EQ(downsample({point(0.75f, 0.1f), point(0.25f, 0.1f)}, true),
            std::vector<ScanPoint>{point(0.25f, 0.1f)});
  EXPECT_EQ(downsample({point(0.3f), point(0.3f)}, true), std::vector<ScanPoint>{point(0.3f)});
  EXPECT_TRUE(downsample({}, true).empty());
}

// Catches output left in key order for a timed vendor, or time-sorted without
// per-point time, and keys that do not floor at the voxel boundary.
TEST(VoxelDownsample, OutputOrderAndVoxelBoundaries) {
  // Leaf 0.5 m: x = 1.5 lies in cell 3 (the boundary belongs to the upper
  // voxel), x = 1.49 in cell 2, x = -0.1 in cell -1.
  const std::vector<ScanPoint> full{point(1.5f, 0.3f), point(1.49f, 0.1f), point(-0.1f, 0.2f)};
  EXPECT_EQ(downsample(full, true, 0.5f),
            (std::vector<ScanPoint>{point(1.49f, 0.1f), point(-0.1f, 0.2f), point(1.5f, 0.3f)}));

  std::vector<ScanPoint> by_key = full;
  std::sort(by_key.begin(), by_key.end(), [](const ScanPoint& a, const ScanPoint& b) {
    return orvik::voxel_hash(a.x, a.y, a.z, 0.5f) < orvik::voxel_hash(b.x, b.y, b.z, 0.5f);
  });
  EXPECT_EQ(downsample(full, false, 0.5f), by_key);

  std::vector<KeyedPoint> keyed;
  make_keyed(full, 1, 0.5f, keyed);
  ASSERT_EQ(keyed.size(), 3u);
  EXPECT_EQ(keyed[0].key, orvik::cell_key(3, 1, 1));
  EXPECT_EQ(keyed[1].key, orvik::cell_key(2, 1, 1));
  EXPECT_EQ(keyed[2].key, orvik::cell_key(-1, 1, 1));
}

// Catches point_skip counted over the cloud instead of the filtered points,
// and 0 not treated as 1.
TEST(VoxelDownsample, PointSkip) {
  std::vector<ScanPoint> full;
  for (int i = 0; i < 10; ++i) full.push_back(point(static_cast<float>(i) * 2.0f, 0.1f));
  std::vector<KeyedPoint> keyed;
  make_keyed(full, 3, 1.0f, keyed);
  ASSERT_EQ(keyed.size(), 4u);
  for (std::size_t j = 0; j < keyed.size(); ++j) EXPECT_EQ(keyed[j].point, full[3 * j]);
  EXPECT_EQ(downsample(full, true, 1.0f, 0), downsample(full, true, 1.0f, 1));
  EXPECT_EQ(downsample(full, true, 1.0f, 0).size(), 10u);
}

// Catches the full-cloud path diverging from the plain one, the full cloud
// left unsorted, and spans missing from the merged timing set.
TEST(VoxelDownsample, FullCloudPathMatchesAndSortsTheFullCloud) {
  std::vector<ScanPoint> full;
  for (int i = 0; i < 200; ++i) {
    full.push_back(point(static_cast<float>(i % 17) * 0.3f,
                         static_cast<float>((i * 7) % 50) * 0.01f,
                         static_cast<float>(i % 5) * 0.4f));
  }
  const std::vector<ScanPoint> plain = downsample(full, true, 0.5f);

  std::vector<ScanPoint> carried = full;
  std::vector<KeyedPoint> keyed;
  std::vector<ScanPoint> out;
  tavrine_core::TimingSet timing;
  ASSERT_TRUE(keyed_and_bypass_downsample(carried, 1, 0.5f, keyed, out, true, timing).ok());
  EXPECT_EQ(out, plain);
  std::vector<ScanPoint> expected = full;
  std::sort(expected.begin(), expected.end(), time_less);
  EXPECT_EQ(carried, expected);
  for (const char* span : {"filter_downsample/filter_map_down", "filter_downsample/keyed_sort",
                           "filter_downsample/medoid_reduce", "filter_downsample/timestamp_sort",
                           "filter_downsample/bypass_sort"}) {
    ASSERT_NE(timing.find(span), nullptr) << span;
    EXPECT_EQ(timing.find(span)->count, 1u) << span;
  }

  // Without per-point time the full cloud keeps its order and no time sort runs.
  carried = full;
  out.clear();
  tavrine_core::TimingSet untimed;
  ASSERT_TRUE(keyed_and_bypass_downsample(carried, 1, 0.5f, keyed, out, false, untimed).ok());
  EXPECT_EQ(carried, full);
  EXPECT_EQ(untimed.find("filter_downsample/timestamp_sort"), nullptr);
  EXPECT_EQ(untimed.find("filter_downsample/bypass_sort"), nullptr);
}

// Catches radix keys that disagree with the comparisons: runs of equal
// keys, negative keys and times, infinite times, 0 against -0, clustered and
// spread values, short and pooled lists; both sorts checked bit for bit
// against std::sort.
TEST(VoxelDownsample, RadixSortsMatchTheComparisonSort) {
  std::mt19937 rng(7);
  const auto random_point = [&] {
    ScanPoint p;
    p.time = static_cast<float>(rng() % 64) * 1e-3f - 0.01f;
    if (rng() % 1000 == 0) p.time = rng() % 2 == 0 ? INFINITY : -INFINITY;
    p.x = static_cast<float>(rng() % 3) - 1.0f;
    if (rng() % 4 == 0) p.x = -0.0f;
    p.y = static_cast<float>(rng() % 100000) * 1e-3f - 50.0f;
    p.z = rng() % 2 == 0 ? 1e-30f : -1e30f;
    p.intensity = static_cast<float>(rng() % 3);
    return p;
  };
  for (const std::size_t n : {0u, 1u, 15u, 300u, 5000u, 70000u}) {
    std::vector<ScanPoint> points(n);
    for (ScanPoint& p : points) p = random_point();
    std::vector<ScanPoint> expected = points;
    std::sort(expected.begin(), expected.end(), time_less);
    time_sort(points);
    ASSERT_TRUE(same_bits(points, expected)) << n;

    std::vector<KeyedPoint> keyed(n);
    for (KeyedPoint& k : keyed) {
      // Few keys of either sign, so that runs of equal keys are long.
      k = KeyedPoint{static_cast<std::int32_t>(rng() % 9) * 0x1234567 - 0x4000000, random_point()};
    }
    std::vector<KeyedPoint> keyed_expected = keyed;
    std::sort(keyed_expected.begin(), keyed_expected.end(), keyed_less);
    keyed_sort(keyed);
    ASSERT_EQ(keyed.size(), keyed_expected.size());
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(keyed[i].key, keyed_expected[i].key) << n << " " << i;
      ASSERT_FALSE(detail::bits_less(keyed[i].point, keyed_expected[i].point) ||
                   detail::bits_less(keyed_expected[i].point, keyed[i].point))
          << n << " " << i;
    }
  }
}

// Catches the keyed list of the downsampling paths (keyed in parallel
// chunks, first pass of the sort from the cloud) differing from the keyed
// list sorted by the comparison sort: lists short and past the pool's
// threshold, one voxel only, two voxels whose keys differ only in their
// lowest bits, keys spread over both signs, and point_skip above 1.
TEST(VoxelDownsample, KeyedListMatchesTheComparisonSort) {
  std::mt19937 rng(3);
  struct Case {
    std::size_t n;
    float centre;  // points lie within `spread` of (centre, centre, centre)
    float spread;
    std::uint64_t skip;
    bool far;  // every other point moved to the cell (-338, -179, 300)
  };
  // Leaf 0.25 m: cell (-338, -179, 300) has key 69, cell (0, 0, 0) key 0.
  const float far_offset[3] = {-338 * 0.25f, -179 * 0.25f, 300 * 0.25f};
  for (const Case c : {Case{40000, 0.0f, 50.0f, 1, false}, Case{40000, 0.0f, 1.5f, 1, false},
                       Case{40000, 0.12f, 0.1f, 1, false}, Case{40000, 0.12f, 0.1f, 1, true},
                       Case{100000, 0.0f, 50.0f, 3, false}, Case{32768, 0.0f, 8.0f, 1, false},
                       Case{300, 0.0f, 50.0f, 1, false}}) {
    std::vector<ScanPoint> full(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      const auto coordinate = [&](int axis) {
        const float offset = c.far && i % 2 == 1 ? far_offset[axis] : 0.0f;
        return offset + c.centre + (static_cast<float>(rng() % 2000) / 1000.0f - 1.0f) * c.spread;
      };
      full[i] = ScanPoint{coordinate(0), coordinate(1), coordinate(2),
                          static_cast<float>(rng() % 3), static_cast<float>(rng() % 50) * 1e-3f};
    }
    std::vector<KeyedPoint> expected;
    make_keyed(full, c.skip, 0.25f, expected);
    std::sort(expected.begin(), expected.end(), keyed_less);
    std::vector<KeyedPoint> keyed;
    std::vector<ScanPoint> out;
    tavrine_core::TimingSet timing;
    ASSERT_TRUE(keyed_downsample(full, c.skip, 0.25f, keyed, out, false, timing).ok());
    ASSERT_EQ(keyed.size(), expected.size()) << c.n;
    for (std::size_t i = 0; i < keyed.size(); ++i) {
      ASSERT_EQ(keyed[i].key, expected[i].key) << c.n << " " << i;
      ASSERT_FALSE(detail::bits_less(keyed[i].point, expected[i].point) ||
                   detail::bits_less(expected[i].point, keyed[i].point))
          << c.n << " " << i;
    }
  }
}

// Catches the shortcut for times that already ascend (a cloud gathered
// column by column) ordering a run of equal times differently from the
// comparison sort: runs short and long (past the scratch), ties in x and in
// every field, 0 against -0 in x and in the time, lists already in order,
// reversed, or ascending but for their last point.
TEST(VoxelDownsample, TimeSortOfAscendingTimesMatchesTheComparisonSort) {
  std::mt19937 rng(5);
  const auto run_of = [&](float time, std::size_t size) {
    std::vector<ScanPoint> run(size);
    for (ScanPoint& p : run) {
      p.time = time == 0.0f && rng() % 2 == 0 ? -0.0f : time;
      p.x = static_cast<float>(rng() % 5) - 2.0f;
      if (p.x == 0.0f && rng() % 2 == 0) p.x = -0.0f;
      p.y = static_cast<float>(rng() % 3);
      p.z = static_cast<float>(rng() % 2) * 0.5f;
      p.intensity = static_cast<float>(rng() % 2);
    }
    return run;
  };
  std::vector<std::vector<ScanPoint>> cases;
  std::vector<ScanPoint> ascending;
  float time = 0.0f;
  for (const std::size_t size : {1u, 3u, 24u, 25u, 300u, 5000u, 2u, 4096u, 4097u}) {
    const auto run = run_of(time, size);
    ascending.insert(ascending.end(), run.begin(), run.end());
    time += 1e-3f;
  }
  cases.push_back(ascending);
  std::vector<ScanPoint> sorted = ascending;
  std::sort(sorted.begin(), sorted.end(), time_less);
  cases.push_back(sorted);
  cases.push_back(std::vector<ScanPoint>(sorted.rbegin(), sorted.rend()));
  std::vector<ScanPoint> late = ascending;
  late.push_back(run_of(0.0f, 1).front());
  cases.push_back(late);
  // Identical points and a single run past the pool's threshold.
  cases.push_back(std::vector<ScanPoint>(40000, run_of(0.5f, 1).front()));
  cases.push_back(run_of(0.25f, 40000));
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::vector<ScanPoint> points = cases[c];
    std::vector<ScanPoint> expected = points;
    std::sort(expected.begin(), expected.end(), time_less);
    time_sort(points);
    EXPECT_TRUE(same_bits(points, expected)) << c;
  }
}

// Catches output that depends on the number of threads: one thread against
// eight, on voxels crowded with ties.
TEST(VoxelDownsample, SameOutputOnOneAndManyThreads) {
  std::mt19937 rng(11);
  std::vector<ScanPoint> full(60000);
  for (ScanPoint& p : full) {
    p = ScanPoint{static_cast<float>(rng() % 400) * 0.05f, static_cast<float>(rng() % 400) * 0.05f,
                  static_cast<float>(rng() % 8) * 0.25f, static_cast<float>(rng() % 4),
                  static_cast<float>(rng() % 100) * 1e-3f};
  }
  const auto run = [&](std::size_t threads) {
    return platform::parallel::run_with_threads(threads, [&] {
      std::vector<ScanPoint> carried = full;
      std::vector<KeyedPoint> keyed;
      std::vector<ScanPoint> out;
      tavrine_core::TimingSet timing;
      EXPECT_TRUE(keyed_and_bypass_downsample(carried, 1, 0.25f, keyed, out, true, timing).ok());
      return std::make_pair(out, carried);
    });
  };
  const auto one = run(1);
  const auto many = run(8);
  EXPECT_TRUE(same_bits(one.first, many.first));
  EXPECT_TRUE(same_bits(one.second, many.second));
}

}  // namespace
}  // namespace brisel
