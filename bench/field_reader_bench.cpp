// The field reader on a 262,144-point cloud (a 1024 x 256 scan): reader set up
// once per cloud, then every point converted into a preallocated list, as the
// filtering thread does. A plain copy of the same bytes gives the memory-speed
// reference.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tavrine_core/field_reader.hpp"

namespace {

using tavrine_core::FieldReader;
using tavrine_core::PointCloudView;
using tavrine_core::PointField;

constexpr std::uint32_t kWidth = 1024;
constexpr std::uint32_t kHeight = 256;

// The vector holds kWidth * kHeight records of point_step bytes. view() takes the dimensions from
// the constants, not from data, so a cloud of another size would be described wrongly.
struct Cloud {
  std::vector<PointField> fields;
  std::uint32_t point_step = 0;
  bool big_endian = false;
  std::vector<std::uint8_t> data;

  PointCloudView view() const {
    return PointCloudView{fields, big_endian, kWidth, kHeight, point_step, data};
  }
};

// T decides how many bytes are written, so each caller's argument must have the exact type of the
// declared field. Nothing checks bounds: offset + sizeof(T) must stay within point_step. With
// 32-byte points, index 2 and offset 16 start at byte 80.
template <class T>
void put(Cloud& cloud, std::size_t index, std::uint32_t offset, T value) {
  std::uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  // The reversal is relative to the host's order, so the flag describes the bytes correctly on a
  // little-endian host.
  if (cloud.big_endian) std::reverse(bytes, bytes + sizeof(T));
  std::memcpy(cloud.data.data() + index * cloud.point_step + offset, bytes, sizeof(T));
}

// A cloud of kWidth x kHeight points of `point_step` bytes, each written by
// fill(cloud, index).
template <class Fill>
Cloud make_cloud(std::vector<PointField> fields, std::uint32_t point_step, bool big_endian,
                 Fill fill) {
  Cloud cloud{std::move(fields), point_step, big_endian, {}};
  // Sizing comes before filling because put() writes through a raw pointer. resize() also zeroes
  // the bytes, so padding and fields that fill never writes, such as ring, read as 0.
  cloud.data.resize(std::size_t{kWidth} * kHeight * point_step);
  for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) fill(cloud, i);
  return cloud;
}

// An Ouster-style cloud: x, y, z, intensity, t, ring and reflectivity fields.
Cloud ouster_cloud(bool big_endian) {
  return make_cloud({{"x", 0, PointField::kFloat32, 1},
                     {"y", 4, PointField::kFloat32, 1},
                     {"z", 8, PointField::kFloat32, 1},
                     {"intensity", 16, PointField::kFloat32, 1},
                     {"t", 20, PointField::kUint32, 1},
                     {"reflectivity", 24, PointField::kUint16, 1},
                     {"ring", 26, PointField::kUint16, 1}},
                    32, big_endian, [](Cloud& cloud, std::size_t i) {
                      put(cloud, i, 0, static_cast<float>(i) * 0.001F);
                      put(cloud, i, 4, static_cast<float>(i) * -0.002F);
                      put(cloud, i, 8, 1.5F);
                      put(cloud, i, 16, static_cast<float>(i % 256));
                      // The cast keeps this at four bytes; a 64-bit std::size_t product would
                      // spill over reflectivity and ring. The largest value, 262,143 * 381 =
                      // 99,876,483, fits in 32 bits.
                      put(cloud, i, 20, static_cast<std::uint32_t>(i * 381));
                    });
}

// A Hesai-style cloud with a 64-bit float time stamp.
Cloud hesai_cloud(bool big_endian) {
  return make_cloud({{"x", 0, PointField::kFloat32, 1},
                     {"y", 4, PointField::kFloat32, 1},
                     {"z", 8, PointField::kFloat32, 1},
                     {"intensity", 12, PointField::kFloat32, 1},
                     {"timestamp", 16, PointField::kFloat64, 1},
                     {"ring", 24, PointField::kUint16, 1}},
                    32, big_endian, [](Cloud& cloud, std::size_t i) {
                      put(cloud, i, 0, static_cast<float>(i) * 0.001F);
                      put(cloud, i, 4, static_cast<float>(i) * -0.002F);
                      put(cloud, i, 8, 1.5F);
                      put(cloud, i, 12, static_cast<float>(i % 256));
                      // Doubles near 1.7e9 are about 2.4e-7 apart, so neighbouring points, 1e-7
                      // apart, often share a stamp.
                      put(cloud, i, 16, 1.7e9 + static_cast<double>(i) * 1e-7);
                    });
}

template <class P>
void read_cloud(benchmark::State& state, const Cloud& cloud) {
  // Allocated before the loop, so the timing covers reader creation and conversion but no
  // allocation of the list.
  std::vector<P> points(std::size_t{kWidth} * kHeight);
  for (auto _ : state) {
    auto reader = FieldReader<P>::create(cloud.view());
    if (!reader.ok()) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    for (std::size_t i = 0; i < reader->size(); ++i) points[i] = reader->read(i);
    // Together these two calls make the compiler treat the stored points as used; otherwise it
    // could drop the conversion.
    benchmark::DoNotOptimize(points.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
  // Counts whole 32-byte records, padding included, which makes the byte rate comparable with
  // BM_CopyCloudBytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(cloud.data.size()));
}

void BM_OusterPointI(benchmark::State& state) {
  // The temporary cloud is built before read_cloud starts its loop, so generation is not timed,
  // and it lives until the call returns.
  read_cloud<tavrine_core::OusterPointI>(state, ouster_cloud(state.range(0) != 0));
}
BENCHMARK(BM_OusterPointI)->ArgName("big_endian")->Arg(0)->Arg(1);

void BM_HesaiPointI(benchmark::State& state) {
  read_cloud<tavrine_core::HesaiPointI>(state, hesai_cloud(state.range(0) != 0));
}
BENCHMARK(BM_HesaiPointI)->ArgName("big_endian")->Arg(0)->Arg(1);

// Memory-speed reference: copy the cloud's bytes once.
void BM_CopyCloudBytes(benchmark::State& state) {
  const Cloud cloud = ouster_cloud(false);
  // Zero-filling the destination here touches its memory before the timed copies begin.
  std::vector<std::uint8_t> copy(cloud.data.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), cloud.data.data(), cloud.data.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t{kWidth} * kHeight);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(cloud.data.size()));
}
BENCHMARK(BM_CopyCloudBytes);

}  // namespace

BENCHMARK_MAIN();
