// One point-to-plane correction of a 20,000-point frame against a full map
// (131,072 voxels of 0.5 m, default settings: max_iter 4, lidar.covariance
// 0.001), on one, two and all threads. The map holds a drive down a long
// street; the frame is a scan from the middle of it, and the filter starts
// 5 cm and 0.3° off the pose it was taken at. Beside it, the plane queries
// of the frame's points alone, which a correction without the per-cell
// cache would pay once per point and iteration. Arguments: threads (0 for
// all the pool has), then max_iter (0: the first iteration alone, which
// computes most of the fits). The counters give the engine's own spans in
// ms per correction.

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "platform/parallel.hpp"
#include "registration/ekf_correct.hpp"
#include "tavrine_sim/scenario.hpp"

namespace {

using tavrine_reg::Quat;
using tavrine_reg::Vec3;

constexpr std::size_t kFramePoints = 20000;

std::vector<brisel::ScanPoint> to_points(const std::vector<Vec3>& xyz) {
  std::vector<brisel::ScanPoint> out;
  out.reserve(xyz.size());
  for (const Vec3& p : xyz) {
    out.push_back({static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z()),
                   100.0f, 0.0f});
  }
  return out;
}

tavrine_sim::Pose pose_at(double x) {
  tavrine_sim::Pose pose;
  pose.rotation = Eigen::AngleAxisd(0.02 * std::sin(x / 15.0), Vec3::UnitZ()).toRotationMatrix();
  pose.translation = Vec3(x, 0.5 * std::sin(x / 20.0), 1.8);
  return pose;
}

struct Fixture {
  tavrine_sim::Scene scene = tavrine_sim::street(900.0, 3);
  tavrine_sim::LidarModel lidar;
  orvik::LocalMap map = *orvik::LocalMap::create(131072, orvik::NeighbourMode::Block, 0.5f, 10.0f);
  std::vector<brisel::ScanPoint> frame;
  tavrine_reg::Iekf filter{tavrine_reg::RigidTransform{}, 9.81};
  tavrine_reg::NominalState start;
  tavrine_reg::Mat24 P = tavrine_reg::Mat24::Identity() * 0.01;

  Fixture() {
    lidar.rings = 32;
    lidar.columns = 1024;
    // Drive until the map is full and replacing, then take the frame from
    // the last stretch.
    double x = 0.0;
    std::uint64_t stamp = 0;
    while (map.used() < map.capacity() || stamp < 40) {
      const auto scan = to_points(tavrine_sim::static_scan(scene, lidar, pose_at(x)));
      const tavrine_sim::Pose pose = pose_at(x);
      map.insert_scan(std::span<const brisel::ScanPoint>(scan),
                      orvik::Pose{Quat(pose.rotation), pose.translation}, ++stamp);
      x += 2.0;
    }
    const tavrine_sim::Pose truth = pose_at(x - 3.0);
    const auto all = to_points(tavrine_sim::static_scan(scene, lidar, truth));
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> pick(0, all.size() - 1);
    for (std::size_t i = 0; i < kFramePoints; ++i) frame.push_back(all[pick(rng)]);

    start.attitude = tavrine_reg::with_nonnegative_w(
        Quat(truth.rotation) * tavrine_reg::so3_exp(Vec3(0.003, -0.002, 0.004)));
    start.position = truth.translation + Vec3(0.04, -0.03, 0.02);
    start.gravity = Vec3(0.0, 0.0, -9.81);
    filter.mark_initialised();
  }

  void reset() {
    filter.state() = start;
    filter.set_covariance(P);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void correction(benchmark::State& state) {
  Fixture& f = fixture();
  tavrine_reg::CorrectionWork work;
  tavrine_core::TimingSet timing;
  tavrine_reg::TimingSpans spans(timing);
  const tavrine_reg::CorrectionInput input{.points = f.frame,
                                           .max_iter = static_cast<std::uint64_t>(state.range(1)),
                                           .noise = 0.001,
                                           .stamp = 1.0};
  const auto body = [&] {
    for (auto _ : state) {
      f.reset();
      tavrine_reg::ekf_correct(f.filter, input, f.map, work, spans);
      benchmark::DoNotOptimize(f.filter.state());
    }
  };
  const auto threads = static_cast<std::size_t>(state.range(0));
  if (threads == 0) {
    body();
  } else {
    platform::parallel::run_with_threads(threads, body);
  }
  const auto* it = timing.find("ekf_correct/model/planes");
  state.counters["iterations"] =
      static_cast<double>(it->count) / static_cast<double>(state.iterations());
  for (const char* span : {"ekf_correct/model/planes", "ekf_correct/model/jacobian",
                           "ekf_correct/it/lhs", "ekf_correct/it"}) {
    const auto* e = timing.find(span);
    state.counters[span] = std::chrono::duration<double, std::milli>(e->total_duration).count() /
                           static_cast<double>(state.iterations());
  }
  state.counters["matched"] =
      static_cast<double>(work.correspondences.size()) / static_cast<double>(f.frame.size());
}

void plane_queries(benchmark::State& state) {
  Fixture& f = fixture();
  f.reset();
  std::vector<orvik::PlaneFit> fits(f.frame.size());
  const Eigen::Matrix3f R = f.start.attitude.toRotationMatrix().cast<float>();
  const Eigen::Vector3f t = f.start.position.cast<float>();
  const auto body = [&] {
    for (auto _ : state) {
      platform::parallel::for_each(f.frame.size(), [&](std::size_t i) {
        const auto& p = f.frame[i];
        fits[i] = f.map.plane_query(R * Eigen::Vector3f(p.x, p.y, p.z) + t);
      });
      benchmark::DoNotOptimize(fits.data());
    }
  };
  platform::parallel::run_with_threads(static_cast<std::size_t>(state.range(0)), body);
}

BENCHMARK(correction)
    ->Args({1, 4})
    ->Args({2, 4})
    ->Args({0, 4})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(plane_queries)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
