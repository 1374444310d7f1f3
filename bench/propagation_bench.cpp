// One 10 Hz scan: the prediction step alone, the propagation through its 20
// IMU samples (200 Hz), and the deskew of a 64 x 1024 scan, on one, two and
// all threads. The deskew runs as the engine runs it with the full cloud
// carried: the 65,536 points of the full cloud plus a downsampled list of
// about 20,000, both ordered by time, every ring of a column sharing the
// column's time. A second layout gives every point a time of its own in
// random order, the case where no two neighbours share a pose. The baseline
// beside the deskew is one fixed rigid transform of 20,000 points, the least
// any per-point motion correction costs.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "imu/imu_initialise.hpp"
#include "imu/process_scan_imu.hpp"
#include "platform/parallel.hpp"

namespace {

using tavrine_reg::Vec3;

constexpr std::size_t kScanPoints = 20000;
constexpr std::size_t kRings = 64;
constexpr std::size_t kColumns = 1024;
constexpr double kStart = 1000.0;

brisel::ImuMessage sample(double t) {
  brisel::ImuMessage m;
  const double sec = std::floor(t);
  m.stamp = {static_cast<std::int32_t>(sec),
             static_cast<std::uint32_t>(std::llround((t - sec) * 1e9))};
  m.linear_acceleration = {0.3 * std::sin(t), 0.1, 9.81};
  m.angular_velocity = {0.01, -0.02, 0.4 * std::cos(t)};
  return m;
}

std::vector<brisel::ScanPoint> scan(std::mt19937& rng) {
  std::uniform_real_distribution<float> coordinate(-30.0f, 30.0f);
  std::uniform_real_distribution<float> when(0.0f, 0.1f);
  std::vector<brisel::ScanPoint> points(kScanPoints);
  for (auto& p : points) p = {coordinate(rng), coordinate(rng), coordinate(rng), 1.0f, when(rng)};
  return points;
}

// A spinning sensor's scan: column c fired at 0.1·c/1024 s by all rings at
// once, stored column by column.
std::vector<brisel::ScanPoint> columns(std::mt19937& rng) {
  std::uniform_real_distribution<float> coordinate(-30.0f, 30.0f);
  std::vector<brisel::ScanPoint> points;
  points.reserve(kRings * kColumns);
  for (std::size_t c = 0; c < kColumns; ++c) {
    const float time = 0.1f * static_cast<float>(c) / static_cast<float>(kColumns);
    for (std::size_t r = 0; r < kRings; ++r) {
      points.push_back({coordinate(rng), coordinate(rng), coordinate(rng), 1.0f, time});
    }
  }
  return points;
}

// About 30 % of `full`, kept in order: the shape of the downsampled list.
std::vector<brisel::ScanPoint> subset(std::mt19937& rng,
                                      const std::vector<brisel::ScanPoint>& full) {
  std::bernoulli_distribution keep(0.3);
  std::vector<brisel::ScanPoint> points;
  for (const auto& p : full) {
    if (keep(rng)) points.push_back(p);
  }
  return points;
}

struct Started {
  tavrine_reg::ImuPropagationState imu;
  tavrine_reg::Iekf filter;

  Started()
      : imu(tavrine_reg::init_imu_state(tavrine_core::Settings{}, {}, {})),
        filter(tavrine_reg::RigidTransform{}, 9.81) {
    const std::vector<brisel::ImuMessage> window = {sample(kStart)};
    (void)tavrine_reg::imu_initialise(imu, window, filter);
  }
};

void predict_step(benchmark::State& state) {
  Started s;
  const tavrine_reg::Mat12 Q = tavrine_reg::Mat12::Identity() * 0.1;
  for (auto _ : state) {
    s.filter.predict(Q, Vec3(0.1, 0.2, 9.8), Vec3(0.01, 0.02, 0.3), 0.005);
    benchmark::DoNotOptimize(s.filter.covariance().data());
  }
}

// Propagation through 20 samples, without points.
void propagate(benchmark::State& state) {
  Started s;
  tavrine_reg::NoOdometry no_odometry;
  std::vector<tavrine_reg::PoseBufferEntry> poses;
  double own_start = kStart;
  for (auto _ : state) {
    std::vector<brisel::ImuMessage> samples;
    for (int k = 1; k <= 20; ++k) samples.push_back(sample(own_start + 0.005 * k));
    brisel::PredictionRequest request;
    request.imu = samples;
    request.span_start = own_start;
    request.own_start = own_start;
    request.latest_point_time = 0.1;
    (void)tavrine_reg::propagate_scan(s.imu, s.filter, request, tavrine_core::LidarVendor::Ouster,
                                      no_odometry, poses);
    own_start += 0.1;
  }
}

// threads: the pool threads to use, 0 for all.
void deskew(benchmark::State& state, std::size_t threads, bool column_runs) {
  Started s;
  std::mt19937 rng(5);
  std::vector<brisel::ScanPoint> original_full;
  std::vector<brisel::ScanPoint> original;
  if (column_runs) {
    original_full = columns(rng);
    original = subset(rng, original_full);
  } else {
    original = scan(rng);
  }
  std::vector<brisel::ScanPoint> points;
  std::vector<brisel::ScanPoint> full;
  std::vector<brisel::ImuMessage> samples;
  for (int k = 1; k <= 20; ++k) samples.push_back(sample(kStart + 0.005 * k));
  brisel::PredictionRequest request;
  request.imu = samples;
  request.own_start = kStart;
  request.latest_point_time = 0.1;
  tavrine_reg::NoOdometry no_odometry;
  std::vector<tavrine_reg::PoseBufferEntry> poses;
  (void)tavrine_reg::propagate_scan(s.imu, s.filter, request, tavrine_core::LidarVendor::Ouster,
                                    no_odometry, poses);
  const tavrine_reg::DeskewFrame frame{.poses = poses};
  for (auto _ : state) {
    state.PauseTiming();
    points = original;
    full = original_full;
    state.ResumeTiming();
    auto body = [&] { tavrine_reg::deskew_points(frame, points, column_runs ? &full : nullptr); };
    if (threads > 0) {
      platform::parallel::run_with_threads(threads, body);
    } else {
      body();
    }
    benchmark::DoNotOptimize(points.data());
    benchmark::DoNotOptimize(full.data());
  }
  state.counters["points"] = static_cast<double>(original.size() + original_full.size());
  state.counters["ns_per_point"] = benchmark::Counter(
      static_cast<double>(original.size() + original_full.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The baseline: one fixed rigid transform of every point, on one thread.
void fixed_transform(benchmark::State& state) {
  std::mt19937 rng(5);
  const std::vector<brisel::ScanPoint> original = scan(rng);
  std::vector<brisel::ScanPoint> points;
  const Eigen::Matrix3d R = Eigen::Quaterniond(0.9, 0.1, 0.3, -0.2).normalized().toRotationMatrix();
  const Vec3 t(0.3, -0.2, 0.1);
  for (auto _ : state) {
    state.PauseTiming();
    points = original;
    state.ResumeTiming();
    for (auto& p : points) {
      const Vec3 x = R * Vec3(p.x, p.y, p.z) + t;
      p.x = static_cast<float>(x.x());
      p.y = static_cast<float>(x.y());
      p.z = static_cast<float>(x.z());
    }
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["ns_per_point"] = benchmark::Counter(
      static_cast<double>(kScanPoints),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(predict_step)->Unit(benchmark::kMicrosecond);
BENCHMARK(propagate)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(deskew, columns_one_thread, 1, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(deskew, columns_two_threads, 2, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(deskew, columns_all_threads, 0, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(deskew, unsorted_one_thread, 1, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(fixed_transform)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
