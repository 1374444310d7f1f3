// The filtering thread's work on one cloud: conversion, filter and
// voxel-medoid downsampling of an Ouster-layout scan, 128 × 2048 (262,144
// points) and 64 × 1024 (65,536 points), on one and on two threads, with the
// default settings (distance 4 m.., leaf 0.25 m, full cloud carried).
// Targets on two threads: under 8 ms and under 2 ms per cloud.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "filtering/filter_downsample.hpp"
#include "platform/parallel.hpp"

namespace {

using brisel::PointCloud2Message;
using brisel::PointField;

template <class T>
void put(std::vector<std::uint8_t>& data, std::size_t at, T value) {
  std::memcpy(data.data() + at, &value, sizeof(T));
}

// Distance along a ray from the origin to the first surface of a room: a
// floor 1.8 m below the sensor, a ceiling 6 m above, walls of a 40 × 22 m
// hall off centre.
float room_range(float dx, float dy, float dz) {
  float range = 100.0f;
  if (dz < 0.0f) range = std::fmin(range, -1.8f / dz);
  if (dz > 0.0f) range = std::fmin(range, 6.0f / dz);
  if (dx > 0.0f) range = std::fmin(range, 25.0f / dx);
  if (dx < 0.0f) range = std::fmin(range, -15.0f / dx);
  if (dy > 0.0f) range = std::fmin(range, 12.0f / dy);
  if (dy < 0.0f) range = std::fmin(range, -10.0f / dy);
  return range;
}

// An Ouster-layout cloud (x, y, z, intensity, t, reflectivity, ring; 32-byte
// points) of `rows` beams over ±22.5° and `columns` azimuth steps of one
// 100 ms turn, row by row as the driver publishes it.
PointCloud2Message ouster_cloud(std::uint32_t rows, std::uint32_t columns) {
  PointCloud2Message cloud;
  cloud.stamp = {1700000000, 0};
  cloud.frame_id = "os_sensor";
  cloud.height = rows;
  cloud.width = columns;
  cloud.point_step = 32;
  cloud.fields = {{"x", 0, PointField::kFloat32, 1},   {"y", 4, PointField::kFloat32, 1},
                  {"z", 8, PointField::kFloat32, 1},   {"intensity", 16, PointField::kFloat32, 1},
                  {"t", 20, PointField::kUint32, 1},   {"reflectivity", 24, PointField::kUint16, 1},
                  {"ring", 26, PointField::kUint16, 1}};
  cloud.data.resize(std::size_t{rows} * columns * cloud.point_step);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const double elevation = (-22.5 + 45.0 * r / (rows - 1)) * std::numbers::pi / 180.0;
    for (std::uint32_t c = 0; c < columns; ++c) {
      const double azimuth = 2.0 * std::numbers::pi * c / columns;
      const auto dx = static_cast<float>(std::cos(elevation) * std::cos(azimuth));
      const auto dy = static_cast<float>(std::cos(elevation) * std::sin(azimuth));
      const auto dz = static_cast<float>(std::sin(elevation));
      // A few millimetres of deterministic range noise.
      const float noise = 0.003f * static_cast<float>((r * 7919u + c * 104729u) % 13u) - 0.018f;
      const float range = room_range(dx, dy, dz) + noise;
      const std::size_t at = (std::size_t{r} * columns + c) * cloud.point_step;
      put(cloud.data, at + 0, dx * range);
      put(cloud.data, at + 4, dy * range);
      put(cloud.data, at + 8, dz * range);
      put(cloud.data, at + 16, static_cast<float>((r * 31u + c) % 256u));
      put(cloud.data, at + 20, static_cast<std::uint32_t>(100'000'000ull * c / columns));
      put(cloud.data, at + 26, static_cast<std::uint16_t>(r));
    }
  }
  return cloud;
}

// The embedded defaults of the filter and the downsampling.
tavrine_core::PreprocessingSettings default_settings(bool carry_full_cloud) {
  tavrine_core::PreprocessingSettings settings;
  const float inf = INFINITY;
  settings.filter.box_min = Eigen::Vector3f::Constant(-inf);
  settings.filter.box_max = Eigen::Vector3f::Constant(inf);
  settings.filter.distance_min = 4.0f;
  settings.filter.distance_max = inf;
  settings.filter.intensity_min = -inf;
  settings.filter.intensity_max = inf;
  settings.filter.fov_from = -std::numbers::pi_v<float>;
  settings.filter.fov_to = std::numbers::pi_v<float>;
  settings.point_skip = 1;
  settings.leaf_size = 0.25f;
  settings.bypass_output_downsample = carry_full_cloud;
  settings.vendor = tavrine_core::LidarVendor::Ouster;
  return settings;
}

// Arguments: rows, columns, threads, full cloud carried (0 or 1).
void BM_FilterDownsample(benchmark::State& state) {
  const auto cloud = ouster_cloud(static_cast<std::uint32_t>(state.range(0)),
                                  static_cast<std::uint32_t>(state.range(1)));
  const auto settings = default_settings(state.range(3) != 0);
  const auto threads = static_cast<std::size_t>(state.range(2));
  brisel::FilterWork work;
  tavrine_core::TimingSet timing;
  std::size_t kept = 0;
  std::size_t full = 0;
  platform::parallel::run_with_threads(threads, [&] {
    for (auto _ : state) {
      auto outcome = brisel::filter_downsample(cloud, settings, tavrine_core::LidarVendor::Ouster,
                                               timing, work);
      if (!outcome.ok() || !outcome->has_value()) {
        state.SkipWithError("cloud was not turned into a scan");
        break;
      }
      kept = (*outcome)->points.size();
      full = (*outcome)->full_cloud ? (*outcome)->full_cloud->size() : 0;
      benchmark::DoNotOptimize(outcome);
    }
  });
  for (const auto& e : timing.evaluations())
    fprintf(stderr, "%s %.0f us\n", e.span_name.c_str(), e.mean);
  state.counters["points"] = static_cast<double>(state.range(0) * state.range(1));
  state.counters["filtered"] = static_cast<double>(full);
  state.counters["downsampled"] = static_cast<double>(kept);
}

BENCHMARK(BM_FilterDownsample)
    ->ArgNames({"rows", "columns", "threads", "full"})
    ->Args({128, 2048, 1, 1})
    ->Args({128, 2048, 2, 1})
    ->Args({64, 1024, 1, 1})
    ->Args({64, 1024, 2, 1})
    ->Args({128, 2048, 2, 0})
    ->Args({64, 1024, 2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
