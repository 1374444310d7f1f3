// Where a 64 x 1024 scan's time goes. A generated scenario (sensor size,
// the one bench/peers.py runs) goes through the preprocessing and
// registration pipelines as the binding wires them, with the configuration
// the generator writes for it and two pool threads unless an argument says
// otherwise; each scan is handed over after the first IMU sample past its
// sweep, and the next one only after its registration. Prints the wall time
// from handing a scan over to its registration (median, p95), then the
// engine's own timing spans, which travel with every frame and are read here
// after registration: for each span its calls and mean ms per scan. Not
// included: the record the binding builds from a registration (covariances,
// the result dict, the points as a NumPy array).
//
// Usage: pipeline_spans [scenario] [threads] [seconds] [extra configuration]
// (defaults: street, 2, 20, none), e.g.
//   pipeline_spans forest 2 30 "preprocessing.downsample.bypass_output_downsample = false"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pipeline/registration_state.hpp"
#include "platform/parallel.hpp"
#include "registration/register_scan.hpp"
#include "selvarin/selvarin.hpp"
#include "tavrine_sim/catalogue.hpp"

namespace {

namespace ch = platform::channel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct SpanTotal {
  double ms = 0.0;
  std::uint64_t calls = 0;
};

struct Registered {
  std::uint64_t scan = 0;
  Clock::time_point done;
  std::uint64_t map_used = 0;  ///< voxels the local map holds after this scan
};

// Per span, the time summed over all frames. The preprocessing spans run
// once per scan and accumulate in the stage threads' own sets, which each
// frame carries a copy of: their last run is this frame's. The registration
// spans start afresh on each frame's copy: all their runs are this frame's.
struct Spans {
  std::map<std::string, SpanTotal> totals;
  std::vector<std::string> order;

  void add(const std::string& name, std::chrono::nanoseconds time, std::uint64_t calls) {
    auto [it, inserted] = totals.try_emplace(name);
    if (inserted) order.push_back(name);
    it->second.ms += std::chrono::duration<double, std::milli>(time).count();
    it->second.calls += calls;
  }
};

void processing_loop(tavrine_reg::RegistrationPipeline& pipeline,
                     ch::Receiver<brisel::SyncedFrame> frames,
                     ch::Sender<brisel::ReadySignal> ready, ch::Sender<Registered> out,
                     Spans& spans) {
  try {
    auto& shared = tavrine_reg::PipelineAccess::shared(pipeline);
    (void)ready.send(brisel::ReadySignal{});
    brisel::SyncedFrame frame;
    while (frames.recv(frame) == ch::RecvStatus::Received) {
      std::set<std::string> before;
      for (const auto& e : frame.timing.evaluations()) before.insert(e.span_name);
      std::uint64_t map_used = 0;
      {
        const std::lock_guard lock(shared.mutex);
        (void)tavrine_reg::register_scan(shared.state, frame.seeding, shared.seed_pose,
                                         frame.points, frame.scan_number, frame.stamp.seconds(),
                                         &ready, frame.timing);
        map_used = shared.state.map.used();
      }
      const Clock::time_point done = Clock::now();
      for (const auto& e : frame.timing.evaluations()) {
        if (before.contains(e.span_name)) {
          spans.add(e.span_name, e.last_duration, 1);
        } else {
          spans.add(e.span_name, e.total_duration, e.count);
        }
      }
      (void)out.send(Registered{frame.scan_number, done, map_used});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "processing loop: %s\n", e.what());
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  tavrine_sim::GeneratorOptions options;
  options.scenario = argc > 1 ? argv[1] : "street";
  options.size = "sensor";
  const long threads = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 2;
  options.duration = argc > 3 ? std::strtod(argv[3], nullptr) : 20.0;
  const std::string extra = argc > 4 ? argv[4] : "";
  if (threads < 0 || threads > 256 || !(options.duration > 2.0 && options.duration < 600.0)) {
    std::fprintf(stderr,
                 "usage: pipeline_spans [scenario] [threads 0-256] [seconds 2-600] "
                 "[extra configuration]\n");
    return 2;
  }
  auto setup = tavrine_sim::make_setup(options);
  if (!setup.ok()) {
    std::fprintf(stderr, "%s\n", setup.error().message().c_str());
    return 2;
  }
  if (auto sized = platform::parallel::set_num_threads(static_cast<std::size_t>(threads));
      !sized.ok()) {
    std::fprintf(stderr, "%s\n", sized.error().message().c_str());
    return 1;
  }
  auto defaults = selvarin::compile_code(tavrine_core::default_configuration_text());
  auto user = selvarin::compile_code(setup->config_text + "\n" + extra + "\n");
  if (!defaults.ok() || !user.ok()) {
    std::fprintf(stderr, "the configuration does not compile\n");
    return 1;
  }
  auto settings = tavrine_core::load_settings(std::move(*defaults), std::move(*user));
  if (!settings.ok()) {
    std::fprintf(stderr, "%s\n", settings.error().message().c_str());
    return 1;
  }
  const tavrine_sim::Scenario scenario = tavrine_sim::generate(setup->config);

  auto pipeline = tavrine_reg::RegistrationPipeline::create(*settings);
  if (!pipeline.ok()) return 1;
  const tavrine_reg::ImuInitSink sink = tavrine_reg::make_imu_init_sink(*pipeline);
  auto [ready_tx, ready_rx] = ch::unbounded<brisel::ReadySignal>();
  auto attached = tavrine_reg::attach_preprocessor(*pipeline, std::move(ready_rx));
  if (!attached.ok()) return 1;
  auto [out_tx, out_rx] = ch::unbounded<Registered>();
  Spans spans;
  std::thread processing(processing_loop, std::ref(*pipeline), std::move(attached->frames),
                         std::move(ready_tx), std::move(out_tx), std::ref(spans));

  // The binding's IMU window: samples held back for initial_setup seconds,
  // then handed to the sink once.
  std::vector<brisel::ImuMessage> window;
  bool initialised = false;
  std::optional<brisel::PointCloud2Message> pending;
  std::vector<double> wall_ms;
  std::vector<std::uint64_t> map_fill;
  std::size_t scans = 0;
  bool flowing = true;
  const auto hand_over = [&](brisel::PointCloud2Message cloud) {
    const Clock::time_point start = Clock::now();
    brisel::push_pointcloud(*attached->preprocessor, std::move(cloud));
    Registered r;
    if (out_rx.recv_for(r, 60s) != ch::RecvStatus::Received) return false;
    ++scans;
    map_fill.push_back(r.map_used);
    if (scans > settings->preprocessing.initial_scan_accumulate) {
      wall_ms.push_back(std::chrono::duration<double, std::milli>(r.done - start).count());
    }
    return true;
  };
  for (const tavrine_sim::Event& event : scenario.events) {
    if (const auto* imu = std::get_if<brisel::ImuMessage>(&event.message)) {
      if (!initialised) {
        if (window.empty() ||
            imu->stamp.seconds() < window.front().stamp.seconds() + settings->imu.initial_setup) {
          window.push_back(*imu);
          continue;
        }
        initialised = sink(window).ok();
        if (!initialised) {
          flowing = false;
          break;
        }
      }
      (void)brisel::push_imu(*attached->preprocessor, *imu);
      if (pending) {
        flowing = hand_over(std::move(*pending));
        pending.reset();
        if (!flowing) break;
      }
    } else if (const auto* odom = std::get_if<brisel::OdomMessage>(&event.message)) {
      if (initialised) brisel::push_odom(*attached->preprocessor, *odom);
    } else if (initialised) {
      pending = std::get<brisel::PointCloud2Message>(event.message);
    }
  }
  attached->preprocessor.reset();
  processing.join();
  if (!flowing || wall_ms.empty()) {
    std::fprintf(stderr, "the pipeline stopped delivering after %zu scans\n", scans);
    return 1;
  }

  const double n = static_cast<double>(scans);
  std::printf("%s: %zu scans of 64 x 1024, %ld pool threads, %zu registered and timed\n",
              options.scenario.c_str(), scans, threads, wall_ms.size());
  std::printf("hand-over to registration: median %.2f ms, p95 %.2f ms\n", percentile(wall_ms, 0.5),
              percentile(wall_ms, 0.95));
  const std::uint64_t capacity = settings->registration.map_capacity;
  const auto full = std::find(map_fill.begin(), map_fill.end(), capacity);
  std::printf("local map: %llu of %llu voxels at the end",
              static_cast<unsigned long long>(map_fill.back()),
              static_cast<unsigned long long>(capacity));
  if (full != map_fill.end()) std::printf(", full from scan %td on", full - map_fill.begin());
  std::printf("\n\n%-44s %10s %12s\n", "span", "calls/scan", "ms/scan");
  for (const std::string& name : spans.order) {
    const SpanTotal& t = spans.totals.at(name);
    std::printf("%-44s %10.2f %12.3f\n", name.c_str(), static_cast<double>(t.calls) / n, t.ms / n);
  }
  return 0;
}
