// Uses only the public header, as the binding does: the Preprocessor's
// definition is not visible here.
#include "brisel/preprocessor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "test_support.hpp"

namespace brisel {
namespace {

namespace ch = platform::channel;
using tavrine_core::MadgwickSetting;
using namespace std::chrono_literals;
using testing::imu_at;
using testing::LogCapture;
using testing::odom_at;

constexpr double kGravity = 9.81;

// Catches a failed calibration load that still starts threads, or a started
// pipeline whose threads do not end once the Preprocessor is released.
TEST(StartPreprocessor, LoadFailureAndClosing) {
  LogCapture::install();
  tavrine_core::PreprocessingSettings settings;
  settings.warning_debounce = 1.0;
  {
    auto [ready_tx, ready_rx] = ch::unbounded<ReadySignal>();
    auto failed = start_preprocessor(
        MadgwickSetting::Disable,
        CalibrationArgs{::testing::TempDir() + "brisel_absent.txt", 1, true}, settings,
        [](const PredictionRequest&) { return true; }, kGravity, tavrine_core::LidarVendor::Ouster,
        std::move(ready_rx));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
    // The ready receiver was released with the failed start.
    EXPECT_EQ(ready_tx.try_send(ReadySignal{}), ch::SendStatus::Disconnected);
  }
  auto [ready_tx, ready_rx] = ch::unbounded<ReadySignal>();
  auto started = start_preprocessor(
      MadgwickSetting::FilterAccelerationAndCreateOrientation, {}, settings,
      [](const PredictionRequest&) { return true; }, kGravity, tavrine_core::LidarVendor::Ouster,
      std::move(ready_rx));
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<Preprocessor> pre = std::move(started).value();
  ch::Receiver<SyncedFrame> frames = take_frame_receiver(*pre);
  EXPECT_TRUE(static_cast<bool>(frames));
  EXPECT_FALSE(static_cast<bool>(take_frame_receiver(*pre)));
  push_pointcloud(*pre, {});
  EXPECT_TRUE(push_imu(*pre, imu_at(1.0)));
  push_odom(*pre, odom_at(1.0));
  pre.reset();
  SyncedFrame frame;
  EXPECT_EQ(frames.recv_for(frame, 10s), ch::RecvStatus::Disconnected);
}

}  // namespace
}  // namespace brisel
