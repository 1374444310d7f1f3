// Local map on a full map of 131,072 voxels of 0.5 m: inserting 20,000-point
// scans while replacement is active, and 20,000 plane queries in the 27-cell
// neighbourhood, on one thread and on all threads.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "orvik/local_map.hpp"
#include "platform/parallel.hpp"

namespace {

constexpr std::uint64_t kCapacity = 131072;
constexpr float kResolution = 0.5f;
constexpr std::size_t kScanPoints = 20000;

struct Point {
  float x, y, z;
};

/// A scan of a street: ground, two facades and scattered clutter, in scan
/// coordinates around the sensor.
std::vector<Point> street_scan(std::mt19937& rng) {
  std::uniform_real_distribution<float> along(-40.0f, 40.0f);
  std::uniform_real_distribution<float> across(-12.0f, 12.0f);
  std::uniform_real_distribution<float> height(0.0f, 10.0f);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  std::vector<Point> points(kScanPoints);
  for (std::size_t i = 0; i < points.size(); ++i) {
    switch (i % 4) {
      case 0:
      case 1: points[i] = {along(rng), across(rng), -1.8f + noise(rng)}; break;
      case 2:
        points[i] = {along(rng), (i % 8 == 2 ? 12.0f : -12.0f) + noise(rng), height(rng)};
        break;
      default: points[i] = {along(rng), across(rng), height(rng) - 1.8f}; break;
    }
  }
  return points;
}

orvik::Pose pose_at(double x) {
  orvik::Pose pose;
  pose.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * x, Eigen::Vector3d::UnitZ()));
  pose.translation = Eigen::Vector3d(x, 0.3 * x, 0.0);
  return pose;
}

/// A map filled to capacity by a drive down the street, with its next stamp.
struct FullMap {
  orvik::LocalMap map;
  std::uint64_t stamp = 0;
  double x = 0.0;
};

FullMap full_map(std::mt19937& rng) {
  FullMap full{
      *orvik::LocalMap::create(kCapacity, orvik::NeighbourMode::Block, kResolution, 10.0f)};
  while (full.map.used() < full.map.capacity() || full.stamp < 50) {
    const auto scan = street_scan(rng);
    full.map.insert_scan(std::span<const Point>(scan), pose_at(full.x), ++full.stamp);
    full.x += 2.0;
  }
  return full;
}

void insert_scan(benchmark::State& state, bool one_thread) {
  std::mt19937 rng(7);
  FullMap full = full_map(rng);
  std::vector<std::vector<Point>> scans;
  for (int i = 0; i < 8; ++i) scans.push_back(street_scan(rng));
  std::size_t next = 0;
  const auto body = [&] {
    for (auto _ : state) {
      // Driving on keeps new voxels coming, so every scan replaces old ones.
      full.map.insert_scan(std::span<const Point>(scans[next++ % scans.size()]), pose_at(full.x),
                           ++full.stamp);
      full.x += 2.0;
    }
  };
  if (one_thread) {
    platform::parallel::run_with_threads(1, body);
  } else {
    body();
  }
  state.counters["ns_per_point"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kScanPoints),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void plane_queries(benchmark::State& state, bool one_thread) {
  std::mt19937 rng(11);
  FullMap full = full_map(rng);
  // Query the last scan's points, as the correction would.
  const auto scan = street_scan(rng);
  const orvik::Pose pose = pose_at(full.x - 2.0);
  std::vector<orvik::KeyedPoint> world;
  orvik::transform_and_key(std::span<const Point>(scan), pose, kResolution, world);
  std::vector<orvik::PlaneFit> fits(world.size());
  std::size_t found = 0;
  const auto body = [&] {
    for (auto _ : state) {
      platform::parallel::for_each(world.size(), [&](std::size_t i) {
        fits[i] = full.map.plane_query(orvik::Vec3f(world[i].x, world[i].y, world[i].z));
      });
      benchmark::DoNotOptimize(fits.data());
    }
  };
  if (one_thread) {
    platform::parallel::run_with_threads(1, body);
  } else {
    body();
  }
  for (const auto& fit : fits) found += fit.found ? 1 : 0;
  state.counters["ns_per_query"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(world.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["found_share"] = static_cast<double>(found) / static_cast<double>(fits.size());
}

BENCHMARK_CAPTURE(insert_scan, one_thread, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(insert_scan, all_threads, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(plane_queries, one_thread, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(plane_queries, all_threads, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
