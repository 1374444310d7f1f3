// The pipeline through its public header: construction, the IMU
// initialisation sink, map seeding and the records of registered frames.

#include "tavrine_reg/pipeline.hpp"

#include <gtest/gtest.h>

#include <string>

#include "filter_test_support.hpp"
#include "pipeline/registration_state.hpp"
#include "registration_fixture.hpp"
#include "selvarin/selvarin.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace tavrine_reg {
namespace {

namespace ch = platform::channel;

tavrine_core::Settings settings_from(std::string_view user_text) {
  auto defaults = selvarin::compile_code(tavrine_core::default_configuration_text());
  auto user = selvarin::compile_code(user_text);
  auto loaded = tavrine_core::load_settings(std::move(*defaults), std::move(*user));
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  return *loaded;
}

std::vector<brisel::ImuMessage> rest_window(const Vec3& specific_force) {
  std::vector<brisel::ImuMessage> window;
  for (int k = 0; k < 20; ++k) {
    window.push_back(test::imu_sample(100.0 + 0.005 * k, specific_force, Vec3::Zero()));
  }
  return window;
}

brisel::SyncedFrame frame_of(std::vector<brisel::ScanPoint> points, bool seeding,
                             std::uint64_t scan_number, double stamp) {
  brisel::SyncedFrame frame;
  frame.points = std::move(points);
  frame.frame_id = "lidar";
  frame.scan_number = scan_number;
  frame.seeding = seeding;
  if (!seeding) frame.stamp = test::stamp_at(stamp);
  frame.angular_velocity = {0.1, 0.2, 0.3};
  return frame;
}

std::size_t tokens(ch::Receiver<brisel::ReadySignal>& receiver) {
  std::size_t n = 0;
  brisel::ReadySignal token;
  while (receiver.try_recv(token) == ch::RecvStatus::Received) ++n;
  return n;
}

// Catches map seeding at the bare configured extrinsic: with the LiDAR
// mounted at 90° the seeded map would then be turned against the filter,
// and the first registration would match against it. Seeded at the pose
// the initialisation gives the LiDAR, a second look at the same scene from
// the same place registers where it was taken.
TEST(Pipeline, SeedsAtTheInitialisedLidarPose) {
  auto pipeline = RegistrationPipeline::create(settings_from(R"(
imu.from_lidar_transform {
  translation = [10cm, 0cm, 5cm]
  rotation = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
}
)"));
  ASSERT_TRUE(pipeline.ok()) << pipeline.error().message();
  ASSERT_TRUE(make_imu_init_sink(*pipeline)(rest_window(Vec3(0.0, 0.0, 9.81))).ok());
  // The world frame is the base_link (here the LiDAR) frame at initialisation.
  const auto room = test::away_from_edges(test::room_points(0.1));
  const auto scan = test::scan_of(room, RigidTransform{}, 3, 0.0);
  auto [ready_tx, ready_rx] = ch::unbounded<brisel::ReadySignal>();

  EXPECT_FALSE(process_frame(*pipeline, frame_of(scan, true, 1, 0.0), &ready_tx));
  EXPECT_EQ(tokens(ready_rx), 0u);
  const auto record = process_frame(*pipeline, frame_of(scan, false, 2, 100.2), &ready_tx);
  ASSERT_TRUE(record);
  EXPECT_EQ(tokens(ready_rx), 1u);
  const Vec3 position(record->position[0], record->position[1], record->position[2]);
  const Quat rotation(record->orientation[3], record->orientation[0], record->orientation[1],
                      record->orientation[2]);
  EXPECT_LT(position.norm(), 0.01);
  EXPECT_LT(rotation.angularDistance(Quat::Identity()), 0.005);
}

// Points summarised by the map, over all its voxels.
std::uint64_t points_in_map(const RegistrationPipeline& pipeline) {
  std::uint64_t n = 0;
  for (const orvik::Voxel& v : PipelineAccess::shared(pipeline).state.map.slots()) {
    if (v.occupied) n += v.distribution.count;
  }
  return n;
}

// Catches the seeding scans of a quiet window stacked at the start whatever
// the first registered scan shows. A rig carried at a steady 0.5 m/s reads
// like one at rest; its seeds, taken 5 cm apart, would smear the map when
// stacked. Seeds of a rig that stood still all go in: three looks at the
// room summarise three times the points of one.
TEST(Pipeline, SeedsOfAQuietStartWaitForTheFirstRegisteredScan) {
  struct Case {
    const char* name;
    double speed;         // m/s along x, 0.1 s between scans
    std::uint64_t looks;  // scans summarised by the map after the first registration
  };
  for (const Case& c : {Case{"stood still", 0.0, 4}, Case{"carried at 0.5 m/s", 0.5, 2}}) {
    SCOPED_TRACE(c.name);
    auto pipeline = RegistrationPipeline::create(settings_from(""));
    ASSERT_TRUE(pipeline.ok());
    ASSERT_TRUE(make_imu_init_sink(*pipeline)(rest_window(Vec3(0.0, 0.0, 9.81))).ok());
    const auto room = test::away_from_edges(test::room_points(0.1));
    const auto scan_at = [&](std::uint64_t k) {
      RigidTransform pose;
      pose.translation = Vec3(0.1 * c.speed * static_cast<double>(k), 0.0, 0.0);
      return test::scan_of(room, pose, 3, 0.0);
    };
    for (std::uint64_t k = 0; k < 3; ++k) {
      EXPECT_FALSE(process_frame(*pipeline, frame_of(scan_at(k), true, 1 + k, 0.0), nullptr));
    }
    const std::uint64_t one_look = points_in_map(*pipeline);
    ASSERT_GT(one_look, 0u);
    const auto record = process_frame(*pipeline, frame_of(scan_at(3), false, 4, 100.4), nullptr);
    ASSERT_TRUE(record);
    EXPECT_NEAR(record->position[0], 0.3 * c.speed, 0.02);
    EXPECT_EQ(points_in_map(*pipeline), c.looks * one_look);
  }
}

// Catches seeding scans held back without bound: a seeding setting of
// thousands of scans would keep a copy of each. Beyond eight they go into
// the map at once, and all of them are there after the first registration.
TEST(Pipeline, HeldSeedsAreBounded) {
  auto pipeline = RegistrationPipeline::create(settings_from(""));
  ASSERT_TRUE(pipeline.ok());
  ASSERT_TRUE(make_imu_init_sink(*pipeline)(rest_window(Vec3(0.0, 0.0, 9.81))).ok());
  const auto scan = test::scan_of(test::away_from_edges(test::room_points(0.1)), {}, 3, 0.0);
  EXPECT_FALSE(process_frame(*pipeline, frame_of(scan, true, 1, 0.0), nullptr));
  const std::uint64_t one_look = points_in_map(*pipeline);
  for (std::uint64_t k = 2; k <= 12; ++k) {
    EXPECT_FALSE(process_frame(*pipeline, frame_of(scan, true, k, 0.0), nullptr));
  }
  EXPECT_EQ(PipelineAccess::shared(*pipeline).state.held_seeds.size(), 8u);
  EXPECT_EQ(points_in_map(*pipeline), 4 * one_look);
  ASSERT_TRUE(process_frame(*pipeline, frame_of(scan, false, 13, 100.4), nullptr));
  EXPECT_TRUE(PipelineAccess::shared(*pipeline).state.held_seeds.empty());
  EXPECT_EQ(points_in_map(*pipeline), 13 * one_look);
}

// Catches a scan long after the last registered one (a brown-out) corrected
// with the few iterations of one that follows its predecessor closely: the
// prediction bridged over the gap, uncertain by half a metre, lies here a
// metre from where the room's planes pull the scan, and four iterations
// leave it 22 cm short.
TEST(Pipeline, AScanAfterALongGapIsPulledAllTheWay) {
  auto pipeline = RegistrationPipeline::create(settings_from(""));
  ASSERT_TRUE(pipeline.ok());
  ASSERT_TRUE(make_imu_init_sink(*pipeline)(rest_window(Vec3(0.0, 0.0, 9.81))).ok());
  const auto room = test::room_points(0.1);
  RigidTransform at;
  const auto first = test::scan_of(room, at, 3, 0.0);
  EXPECT_FALSE(process_frame(*pipeline, frame_of(first, true, 1, 0.0), nullptr));
  ASSERT_TRUE(process_frame(*pipeline, frame_of(first, false, 2, 100.3), nullptr));
  Iekf& filter = PipelineAccess::shared(*pipeline).state.filter;
  Mat24 P = filter.covariance();
  P.block<3, 3>(slot::kPosition, slot::kPosition) = Mat3::Identity() * 0.25;
  ASSERT_TRUE(filter.apply(filter.state(), P));
  at.translation = Vec3(1.0, 0.5, 0.0);
  const auto record =
      process_frame(*pipeline, frame_of(test::scan_of(room, at, 3, 0.0), false, 3, 100.9), nullptr);
  ASSERT_TRUE(record);
  EXPECT_NEAR(record->position[0], 1.0, 0.01);
  EXPECT_NEAR(record->position[1], 0.5, 0.01);
}

// Catches a first frame on an empty map that is corrected or not inserted,
// a missing or extra token, and record fields taken from the wrong place.
TEST(Pipeline, RecordsOfRegisteredFrames) {
  auto pipeline = RegistrationPipeline::create(settings_from(""));
  ASSERT_TRUE(pipeline.ok());
  ASSERT_TRUE(make_imu_init_sink(*pipeline)(rest_window(Vec3(0.0, 0.0, 9.81))).ok());
  const OdometryRecord initial = state_record(*pipeline, 7, {}, {0.0, 0.0, 0.0});
  const auto room = test::room_points(0.1);
  const auto scan = test::scan_of(room, RigidTransform{}, 5, 0.0);
  auto [ready_tx, ready_rx] = ch::unbounded<brisel::ReadySignal>();

  // Empty map: no correction, inserted at the predicted pose.
  brisel::SyncedFrame first = frame_of(scan, false, 3, 100.2);
  first.full_cloud = std::vector<brisel::ScanPoint>(3);
  const auto record = process_frame(*pipeline, std::move(first), &ready_tx);
  ASSERT_TRUE(record);
  EXPECT_EQ(tokens(ready_rx), 1u);
  EXPECT_EQ(record->points.size(), 3u);  // the full cloud
  EXPECT_EQ(record->frame_id, "lidar");
  EXPECT_EQ(record->scan_id, 3u);
  EXPECT_EQ(record->stamp_sec, 100);
  EXPECT_EQ(record->stamp_nanosec, 200000000u);
  EXPECT_EQ(record->angular_velocity, (std::array<double, 3>{0.1, 0.2, 0.3}));
  EXPECT_EQ(record->pose_covariance, initial.pose_covariance);
  // The default extrinsic translation: the LiDAR sits at the base_link origin.
  EXPECT_NEAR(record->position[0], 0.0, 1e-12);
  EXPECT_NEAR(record->position[2], 0.0, 1e-12);

  // Without a sender no token; with points only, those are the record's.
  const auto second = process_frame(*pipeline, frame_of(scan, false, 4, 100.3), nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(tokens(ready_rx), 0u);
  EXPECT_EQ(second->points, scan);
  EXPECT_LT(second->pose_covariance[0], initial.pose_covariance[0]);
}

// Catches a state record that reports the IMU pose where a registered
// frame's record reports the LiDAR pose (with this mount the IMU sits at
// −90° about z and 10 cm off), or that misses the given frame fields.
TEST(Pipeline, StateRecord) {
  auto pipeline = RegistrationPipeline::create(settings_from(R"(
imu.from_lidar_transform {
  translation = [10cm, 0cm, 5cm]
  rotation = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
}
)"));
  ASSERT_TRUE(pipeline.ok());
  ASSERT_TRUE(make_imu_init_sink(*pipeline)(rest_window(Vec3(0.0, 0.0, 9.81))).ok());
  const OdometryRecord r = state_record(*pipeline, 9, {5, 6}, {1.0, 2.0, 3.0});
  // The LiDAR pose R_init·R_ext = R_b, which is the base_link (here the
  // LiDAR) frame at initialisation: the identity at the origin.
  const Quat q(r.orientation[3], r.orientation[0], r.orientation[1], r.orientation[2]);
  EXPECT_LT(q.angularDistance(Quat::Identity()), 1e-12);
  EXPECT_LT(Vec3(r.position[0], r.position[1], r.position[2]).norm(), 1e-12);
  EXPECT_EQ(r.scan_id, 9u);
  EXPECT_EQ(r.stamp_sec, 5);
  EXPECT_EQ(r.stamp_nanosec, 6u);
  EXPECT_EQ(r.angular_velocity, (std::array<double, 3>{1.0, 2.0, 3.0}));
  EXPECT_TRUE(r.points.empty());
  EXPECT_TRUE(r.frame_id.empty());
  EXPECT_EQ(r.pose_covariance[0], 1.0);
  EXPECT_EQ(r.twist_covariance[21], 0.0001);
}

// Catches a sink that reports success for a window it cannot use, or that
// cannot be called again once more samples are in.
TEST(Pipeline, ImuInitSinkReportsFailure) {
  const test::LogCapture log;
  auto pipeline = RegistrationPipeline::create(settings_from(""));
  ASSERT_TRUE(pipeline.ok());
  const ImuInitSink sink = make_imu_init_sink(*pipeline);
  const ImuInitSink copy = sink;
  tavrine_core::set_debounce(0.0);  // the Error record is debounced; let it through
  EXPECT_FALSE(sink(rest_window(Vec3::Zero())).ok());
  tavrine_core::set_debounce(1.0);
  // One Warn per left-out sample (all zero), then the Error.
  ASSERT_EQ(log.records.size(), 21u);
  EXPECT_EQ(log.count("IMU sample left out of the initialisation: "), 20u);
  EXPECT_EQ(log.records.back().level, platform::log::Level::Error);
  EXPECT_EQ(log.records.back().target, "tavrine_reg::imu");
  EXPECT_TRUE(log.records.back().message.starts_with("IMU initialisation failed: "));
  EXPECT_TRUE(copy(rest_window(Vec3(0.0, 0.0, 9.81))).ok());
}

// Catches a pipeline built on an unusable extrinsic (loading refuses it, but
// settings made in code may hold one), and the backend line.
TEST(Pipeline, Construction) {
  tavrine_core::Settings rank_deficient = settings_from("");
  rank_deficient.imu.from_lidar_rotation = Mat3::Zero();
  auto bad = RegistrationPipeline::create(rank_deficient);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("LiDAR-to-IMU rotation has no nearest rotation: "));

  std::vector<std::string> lines;
  platform::log::install_for_testing(
      "info", [&](platform::log::Level, std::string_view target, std::string_view text) {
        if (target == "tavrine_reg::backend") lines.emplace_back(text);
      });
  EXPECT_TRUE(RegistrationPipeline::create(settings_from("")).ok());
  EXPECT_TRUE(RegistrationPipeline::create(settings_from("parallelism.cpu_only = true")).ok());
  platform::log::install_for_testing("off");
  EXPECT_EQ(lines, (std::vector<std::string>{"Backend: CPU", "Backend: CPU (forced)"}));
}

}  // namespace
}  // namespace tavrine_reg
