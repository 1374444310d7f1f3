#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <unistd.h>

#include "brisel/preprocessor.hpp"
#include "lib/preprocessor_state.hpp"
#include "tavrine_core/log_debouncer.hpp"
#include "test_support.hpp"

namespace brisel {
namespace {

namespace ch = platform::channel;
using tavrine_core::MadgwickSetting;
using testing::imu_at;
using testing::LogCapture;
using testing::odom_at;

constexpr double kGravity = 9.81;
// Debounce times that let every keyed warning through, or none after the first.
constexpr double kNoDebounce = 0.0;
constexpr double kLongDebounce = 3600.0;

AssembledPreprocessor assemble(MadgwickSetting method, QueueCapacities capacities = {},
                               CalibrationArgs calibration = {}) {
  auto assembled = assemble_preprocessor(method, calibration, kGravity, capacities);
  EXPECT_TRUE(assembled.ok());
  return std::move(assembled).value();
}

std::string write_calibration(const std::string& name, const std::string& text) {
  const std::string path =
      ::testing::TempDir() + "brisel_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Catches a stamp conversion that normalises or wraps the nanoseconds.
TEST(Stamp, NanosecondsAreNotNormalised) {
  EXPECT_EQ((Stamp{10, 1'500'000'000u}.seconds()), 11.5);
  EXPECT_EQ((Stamp{-2, 4'294'967'295u}.seconds()), -2.0 + 4294967295.0 / 1e9);
}

// Catches scan numbers that are per Preprocessor, or that a drop does not use up.
TEST(Intake, ScanNumbersAreProcessWideAndDropsUseThemUp) {
  LogCapture::install();
  auto a = assemble(MadgwickSetting::Disable, {.pointcloud = 1});
  auto b = assemble(MadgwickSetting::Disable);
  const std::uint64_t first = push_pointcloud(*a.preprocessor, {});
  EXPECT_GE(first, 1u);
  EXPECT_EQ(push_pointcloud(*a.preprocessor, {}), first + 1);  // dropped: queue of 1 is full
  EXPECT_EQ(push_pointcloud(*b.preprocessor, {}), first + 2);
  PointCloudItem item;
  ASSERT_EQ(a.ends.clouds.try_recv(item), ch::RecvStatus::Received);
  EXPECT_EQ(item.scan_number, first);
  EXPECT_EQ(a.ends.clouds.try_recv(item), ch::RecvStatus::Empty);
}

// Catches a cloud's arrival recorded without the IMU clock or count of the
// moment it came, or a cloud turned away by a full queue left unrecorded
// (it still tells how the LiDAR's clock runs).
TEST(Intake, RecordsWhereEachCloudCameAgainstTheImu) {
  LogCapture::install();
  auto a = assemble(MadgwickSetting::Disable, {.pointcloud = 1});
  Preprocessor& pre = *a.preprocessor;
  EXPECT_EQ(pre.imu_clock->latest_cloud().scan_number, 0u);
  for (const double t : {100.00, 100.01, 100.02}) (void)push_imu(pre, imu_at(t));
  PointCloud2Message cloud;
  cloud.stamp = Stamp{102, 500'000'000};
  const std::uint64_t first = push_pointcloud(pre, cloud);
  PointCloudItem item;
  ASSERT_EQ(a.ends.clouds.try_recv(item), ch::RecvStatus::Received);
  EXPECT_EQ(item.arrival.scan_number, first);
  EXPECT_EQ(item.arrival.stamp, 102.5);
  EXPECT_EQ(item.arrival.imu_clock, 100.01);  // the median of the last three
  EXPECT_EQ(item.arrival.imu_samples, 3u);
  (void)push_imu(pre, imu_at(100.03));
  (void)push_pointcloud(pre, cloud);  // taken
  const std::uint64_t turned_away = push_pointcloud(pre, cloud);
  const CloudArrival latest = pre.imu_clock->latest_cloud();
  EXPECT_EQ(latest.scan_number, turned_away);
  EXPECT_EQ(latest.imu_samples, 4u);
}

// Catches a wrong three-quarter threshold, a queue-state text repeated while
// the state stays, one not offered again after the debouncer refused it, or
// a remembered text not cleared by a push at lower occupancy.
TEST(Intake, PointcloudQueueStateWarnings) {
  LogCapture& log = LogCapture::install();
  tavrine_core::set_debounce(kNoDebounce);
  auto p = assemble(MadgwickSetting::Disable);
  Preprocessor& pre = *p.preprocessor;
  const std::string busy = "Pointcloud preprocessing queue is more than 75% full (4/4)";
  const std::string full = "Dropping pointcloud: preprocessing queue is full (4/4)";
  for (int i = 0; i < 3; ++i) push_pointcloud(pre, {});
  EXPECT_TRUE(log.messages().empty());
  push_pointcloud(pre, {});
  EXPECT_EQ(log.messages(), std::vector<std::string>{busy});
  push_pointcloud(pre, {});
  push_pointcloud(pre, {});
  EXPECT_EQ(log.messages(), (std::vector<std::string>{busy, full}));
  EXPECT_EQ(*pre.occupancy, 4u);

  // The consumer takes two clouds, as the filtering thread would.
  PointCloudItem item;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(p.ends.clouds.try_recv(item), ch::RecvStatus::Received);
    --*pre.occupancy;
  }
  log.clear();
  push_pointcloud(pre, {});  // occupancy 3: clears the remembered text
  EXPECT_FALSE(pre.last_queue_state.has_value());
  push_pointcloud(pre, {});  // 4 of 4
  EXPECT_EQ(log.messages(), std::vector<std::string>{busy});

  // A refusal by the debouncer keeps the old text, so the change is offered
  // again with the next cloud.
  tavrine_core::set_debounce(kLongDebounce);
  push_pointcloud(pre, {});
  EXPECT_EQ(pre.last_queue_state, busy);
  tavrine_core::set_debounce(kNoDebounce);
  push_pointcloud(pre, {});
  EXPECT_EQ(pre.last_queue_state, full);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{busy, full}));

  // Disconnected: an error every time, the remembered text untouched.
  p.ends.clouds.reset();
  log.clear();
  push_pointcloud(pre, {});
  push_pointcloud(pre, {});
  EXPECT_EQ(log.count("Error sending pointcloud: preprocessing pipeline is disconnected"), 2u);
  EXPECT_EQ(pre.last_queue_state, full);
}

// One AHRS step computed here independently of the intake: rates in degrees
// per second, accelerations in multiples of gravity.
tavrine_core::AhrsFilter reference_step(tavrine_core::AhrsFilter filter, const ImuMessage& m,
                                        double dt) {
  Eigen::Vector3f gyro;
  Eigen::Vector3f acc;
  for (int i = 0; i < 3; ++i) {
    const auto k = static_cast<std::size_t>(i);
    gyro[i] = static_cast<float>(m.angular_velocity[k] * 57.29577951308232);
    acc[i] = static_cast<float>(m.linear_acceleration[k] / kGravity);
  }
  filter.update_no_magnetometer(gyro, acc, static_cast<float>(dt));
  return filter;
}

// Catches the estimator being handed the AHRS's gravity-free acceleration (a
// platform at rest would fall between scans), an orientation rewrite lost
// from the queued copy, or a returned message without the full rewrite.
TEST(Intake, QueuedCopyKeepsMeasuredAccelerationForEveryMethod) {
  LogCapture::install();
  const MadgwickSetting methods[] = {
      MadgwickSetting::CreateOrientationOnly, MadgwickSetting::FilterAccelerationOnly,
      MadgwickSetting::FilterAccelerationAndCreateOrientation, MadgwickSetting::Disable};
  for (MadgwickSetting method : methods) {
    SCOPED_TRACE(static_cast<int>(method));
    auto p = assemble(method);
    tavrine_core::AhrsFilter reference;
    double last = 0.0;
    for (int i = 0; i < 5; ++i) {
      ImuMessage m = imu_at(100.0 + 0.01 * i, {0.01, -0.02, 0.3}, {0.2, -0.1, 9.81});
      m.orientation = {0.5, 0.5, 0.5, 0.5};
      const auto returned = push_imu(*p.preprocessor, m);
      ASSERT_TRUE(returned);
      ImuMessage queued;
      ASSERT_EQ(p.ends.imu.try_recv(queued), ch::RecvStatus::Received);

      EXPECT_EQ(queued.linear_acceleration, m.linear_acceleration);
      EXPECT_EQ(queued.angular_velocity, m.angular_velocity);
      EXPECT_EQ(returned->angular_velocity, m.angular_velocity);
      EXPECT_EQ(queued.stamp, m.stamp);
      if (method == MadgwickSetting::Disable) {
        EXPECT_EQ(queued.orientation, m.orientation);
        EXPECT_EQ(returned->linear_acceleration, m.linear_acceleration);
        EXPECT_EQ(returned->orientation, m.orientation);
        EXPECT_EQ(p.preprocessor->ahrs.quaternion().w, 1.0F);  // never stepped
        continue;
      }
      reference = reference_step(reference, m, m.stamp.seconds() - last);
      last = m.stamp.seconds();
      const auto& q = reference.quaternion();
      const std::array<double, 4> ahrs_orientation{q.w, q.x, q.y, q.z};
      const bool orientation = method != MadgwickSetting::FilterAccelerationOnly;
      const bool acceleration = method != MadgwickSetting::CreateOrientationOnly;
      EXPECT_EQ(queued.orientation, orientation ? ahrs_orientation : m.orientation);
      EXPECT_EQ(returned->orientation, queued.orientation);
      if (acceleration) {
        const Eigen::Vector3f g = reference.gravity();
        const Eigen::Vector3f a = reference.accelerometer();
        for (std::size_t k = 0; k < 3; ++k) {
          const int j = static_cast<int>(k);
          EXPECT_EQ(returned->linear_acceleration[k], double{a[j] - g[j]} * kGravity);
        }
      } else {
        EXPECT_EQ(returned->linear_acceleration, m.linear_acceleration);
      }
    }
  }
}

// Catches calibration corrections leaking into the queued sample, consumed
// samples that are queued or step the AHRS, or a step length not measured
// from the previous sample when that one was consumed.
TEST(Intake, CalibrationConsumesFirstSamplesAndFeedsOnlyTheAhrs) {
  LogCapture::install();
  const std::string path =
      write_calibration("double.txt", "SM = [2, 0, 0, 0, 2, 0, 0, 0, 2, ]\nbias = [0, 0, 1, ]\n");
  ::testing::internal::CaptureStdout();
  auto p = assemble(MadgwickSetting::CreateOrientationOnly, {},
                    CalibrationArgs{path, /*samples=*/3, /*gyroscope=*/true});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(push_imu(*p.preprocessor, imu_at(1.0 + 0.01 * i, {0.1, 0, 0})));
  }
  ImuMessage queued;
  EXPECT_EQ(p.ends.imu.try_recv(queued), ch::RecvStatus::Empty);
  const ImuMessage fourth = imu_at(1.03, {0.3, 0, 0}, {0, 0, 5.405});
  ASSERT_TRUE(push_imu(*p.preprocessor, fourth));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(p.ends.imu.try_recv(queued), ch::RecvStatus::Received);
  EXPECT_EQ(queued.angular_velocity, fourth.angular_velocity);
  EXPECT_EQ(queued.linear_acceleration, fourth.linear_acceleration);

  // The AHRS saw the corrected sample (rate 0.3 − 0.1, acceleration 2a − b)
  // with the step measured from the consumed third sample.
  ImuMessage corrected = fourth;
  corrected.angular_velocity = {0.3 - 0.1, 0, 0};
  corrected.linear_acceleration = {0, 0, 2 * 5.405 - 1};
  const auto reference = reference_step({}, corrected, fourth.stamp.seconds() - 1.02);
  EXPECT_EQ(queued.orientation[0], double{reference.quaternion().w});
  EXPECT_EQ(queued.orientation[1], double{reference.quaternion().x});
}

// Catches a first step length not measured from 0, or a repeated stamp that
// does not step with dt 0.
TEST(Intake, StepLengthFromPreviousStamp) {
  LogCapture::install();
  auto p = assemble(MadgwickSetting::CreateOrientationOnly);
  const ImuMessage first = imu_at(0.5, {0, 0, 1});
  const ImuMessage again = imu_at(0.5, {0, 0, 1});
  ASSERT_TRUE(push_imu(*p.preprocessor, first));
  const auto second = push_imu(*p.preprocessor, again);
  ASSERT_TRUE(second);
  auto reference = reference_step({}, first, 0.5);
  reference = reference_step(reference, again, 0.0);
  EXPECT_EQ(second->orientation[0], double{reference.quaternion().w});
  EXPECT_EQ(second->orientation[3], double{reference.quaternion().z});
  EXPECT_NE(p.preprocessor->timing_set.find("imu_pre"), nullptr);
}

// Catches a full or disconnected IMU or odometry queue that blocks, logs
// without the debouncer, or stays silent where an error is due.
TEST(Intake, FullAndDisconnectedQueues) {
  LogCapture& log = LogCapture::install();
  auto p = assemble(MadgwickSetting::Disable, {.imu = 2, .odom = 2});
  Preprocessor& pre = *p.preprocessor;
  const std::string imu_full = "Dropping IMU message: IMU queue is full";
  const std::string odom_full = "Dropping odometry message: odometry queue is full";
  tavrine_core::set_debounce(kNoDebounce);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(push_imu(pre, imu_at(1.0 + i)).has_value(), i < 2);
    push_odom(pre, odom_at(1.0 + i));
  }
  EXPECT_EQ(log.count(imu_full), 1u);
  EXPECT_EQ(log.count(odom_full), 1u);
  tavrine_core::set_debounce(kLongDebounce);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(push_imu(pre, imu_at(5.0 + i)));
    push_odom(pre, odom_at(5.0 + i));
  }
  EXPECT_EQ(log.count(imu_full), 1u);
  EXPECT_EQ(log.count(odom_full), 1u);

  p.ends.imu.reset();
  p.ends.odom.reset();
  log.clear();
  EXPECT_FALSE(push_imu(pre, imu_at(9.0)));
  push_odom(pre, odom_at(9.0));
  push_odom(pre, odom_at(9.1));
  EXPECT_EQ(
      log.messages(),
      std::vector<std::string>(2, "Error while sending odom message to sync worker: disconnected"));
  tavrine_core::set_debounce(1.0);
}

}  // namespace
}  // namespace brisel
