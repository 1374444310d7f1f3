// A simulated drive down a long hall, registered end to end: generated
// PointCloud2 scans and IMU samples go through the preprocessing pipeline
// and the registration pipeline exactly as the binding wires them, with a
// processing loop of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include "selvarin/selvarin.hpp"
#include "tavrine_reg/pipeline.hpp"
#include "tavrine_sim/scenario.hpp"

namespace tavrine_reg {
namespace {

namespace ch = platform::channel;
using namespace std::chrono_literals;
using tavrine_sim::Pose;
using tavrine_sim::Vec3;

tavrine_core::Settings drive_settings() {
  // The IMU in the rig: 10 cm ahead of and 20 cm below the LiDAR.
  auto defaults = selvarin::compile_code(tavrine_core::default_configuration_text());
  auto user = selvarin::compile_code(R"(
lidar.vendor = Ouster
imu.from_lidar_transform.translation = [-10cm, 0cm, 20cm]
)");
  auto loaded = tavrine_core::load_settings(std::move(*defaults), std::move(*user));
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  return *loaded;
}

// 36 m down a hall 12 m wide and 5 m high with pillars and crates: 1 s at
// rest, then up to 5 m/s with weave, bounce, yaw, pitch and roll.
tavrine_sim::ScenarioConfig hall_drive() {
  tavrine_sim::ScenarioConfig c;
  c.scene = tavrine_sim::room(Vec3(-15.0, -6.0, 0.0), Vec3(60.0, 6.0, 5.0), 3);
  tavrine_sim::Drive drive;
  drive.start = 1000.0;
  drive.rest = 1.0;
  drive.speed = 5.0;
  c.motion = std::make_shared<tavrine_sim::Drive>(drive);
  c.start = drive.start;
  c.duration = 8.0;
  c.lidar_in_imu.translation = Vec3(-0.1, 0.0, 0.2);
  return c;
}

// The binding's processing thread: one token at start, then every frame
// registered, with a state record for those that seed the map.
void processing_loop(RegistrationPipeline& pipeline, ch::Receiver<brisel::SyncedFrame> frames,
                     ch::Sender<brisel::ReadySignal> ready, ch::Sender<OdometryRecord> out) {
  try {
    ready.send(brisel::ReadySignal{});
    brisel::SyncedFrame frame;
    while (frames.recv(frame) == ch::RecvStatus::Received) {
      const std::uint64_t scan = frame.scan_number;
      const brisel::Stamp stamp = frame.stamp;
      const std::array<double, 3> rate = frame.angular_velocity;
      std::optional<OdometryRecord> record = process_frame(pipeline, std::move(frame), &ready);
      if (!record) record = state_record(pipeline, scan, stamp, rate);
      out.send(std::move(*record));
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "processing loop: " << e.what();
  }
}

// Catches any break in the chain from PointCloud2 and IMU messages to
// registered poses (conversion, time spans, propagation, deskew, seeding,
// correction, map update, pacing) and drift beyond 1 % of the distance.
TEST(Drive, HallEndToEnd) {
  const tavrine_sim::Scenario scenario = tavrine_sim::generate(hall_drive());
  const tavrine_core::Settings settings = drive_settings();
  auto pipeline = RegistrationPipeline::create(settings);
  ASSERT_TRUE(pipeline.ok()) << pipeline.error().message();
  const ImuInitSink sink = make_imu_init_sink(*pipeline);
  auto [ready_tx, ready_rx] = ch::unbounded<brisel::ReadySignal>();
  auto attached = attach_preprocessor(*pipeline, std::move(ready_rx));
  ASSERT_TRUE(attached.ok()) << attached.error().message();
  auto [out_tx, out_rx] = ch::unbounded<OdometryRecord>();
  std::thread processing(processing_loop, std::ref(*pipeline), std::move(attached->frames),
                         std::move(ready_tx), std::move(out_tx));

  // The IMU window of the binding: samples held back for initial_setup
  // seconds, then handed to the sink once.
  std::vector<brisel::ImuMessage> window;
  bool initialised = false;
  std::size_t pushed = 0;
  std::vector<OdometryRecord> records;
  const auto await = [&](std::size_t count) {
    while (records.size() < count) {
      OdometryRecord r;
      if (out_rx.recv_for(r, 60s) != ch::RecvStatus::Received) return false;
      records.push_back(std::move(r));
    }
    return true;
  };
  bool flowing = true;
  for (const tavrine_sim::Event& event : scenario.events) {
    if (const auto* imu = std::get_if<brisel::ImuMessage>(&event.message)) {
      if (!initialised) {
        if (window.empty() ||
            imu->stamp.seconds() < window.front().stamp.seconds() + settings.imu.initial_setup) {
          window.push_back(*imu);
          continue;
        }
        ASSERT_TRUE(sink(window).ok());
        initialised = true;
      }
      (void)brisel::push_imu(*attached->preprocessor, *imu);
    } else {
      brisel::push_pointcloud(*attached->preprocessor,
                              std::get<brisel::PointCloud2Message>(event.message));
      // At most one scan ahead of the results, so that no queue overflows.
      if (!await(++pushed - 1)) {
        flowing = false;
        break;
      }
    }
  }
  flowing = flowing && await(pushed);
  attached->preprocessor.reset();
  processing.join();
  ASSERT_TRUE(flowing) << records.size() << " of " << pushed << " results";
  ASSERT_EQ(records.size(), scenario.scans.size());

  // The filter's world frame is the LiDAR frame at initialisation (the
  // base_link is the LiDAR), while the rig stood still.
  const Pose world = scenario.scans.front().lidar.inverse();
  double travelled = 0.0;
  for (std::size_t k = 1; k < scenario.scans.size(); ++k) {
    travelled +=
        (scenario.scans[k].lidar.translation - scenario.scans[k - 1].lidar.translation).norm();
  }
  ASSERT_GT(travelled, 20.0);
  const OdometryRecord& last = records.back();
  const Vec3 truth = (world * scenario.scans.back().lidar).translation;
  const Vec3 estimate(last.position[0], last.position[1], last.position[2]);
  EXPECT_LT((estimate - truth).norm(), 0.01 * travelled)
      << "estimate " << estimate.transpose() << " truth " << truth.transpose();
}

}  // namespace
}  // namespace tavrine_reg
