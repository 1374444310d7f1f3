#pragma once

// The Preprocessor's own state and the pieces start_preprocessor assembles,
// kept apart from the thread start so that the intake can be driven alone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brisel/messages.hpp"
#include "brisel/preprocessor.hpp"
#include "gyrotrim/imu_calibrator.hpp"
#include "lib/doorbell.hpp"
#include "lib/imu_gathering.hpp"
#include "platform/channel.hpp"
#include "tavrine_core/ahrs_filter.hpp"
#include "tavrine_core/setting_enums.hpp"
#include "tavrine_core/timing.hpp"

namespace brisel {

/// Capacities of the five bounded channels between the stages.
struct QueueCapacities {
  std::size_t pointcloud = 4;
  std::size_t imu = 16384;
  std::size_t odom = 8192;
  std::size_t filtered_scan = 8;
  std::size_t frame = 8;
};

/// The intake side of the pipeline, used on the caller's thread one call at a
/// time.
class Preprocessor {
 public:
  platform::channel::Sender<PointCloudItem> pointcloud_sender;
  platform::channel::Sender<ImuMessage> imu_sender;
  platform::channel::Sender<OdomMessage> odom_sender;
  platform::channel::Receiver<SyncedFrame> frame_receiver;  ///< empty once taken
  tavrine_core::TimingSet timing_set;                       ///< holds "imu_pre"
  std::optional<std::string> last_queue_state;              ///< the last queue-state warning logged
  std::optional<gyrotrim::ImuCalibrator> calibrator;
  double gravity = 0.0;  ///< m/s², > 0
  tavrine_core::AhrsFilter ahrs;
  /// Clouds believed to be in the point-cloud queue; only words the warning.
  std::shared_ptr<std::atomic<std::uint64_t>> occupancy;
  double last_imu_stamp = 0.0;  ///< seconds
  /// The clock of the IMU samples received; the sync worker reads it.
  std::shared_ptr<SharedImuClock> imu_clock;
  /// Rung after each IMU sample and odometry reading offered to a queue.
  std::shared_ptr<Doorbell> doorbell;
  tavrine_core::MadgwickSetting ahrs_method = tavrine_core::MadgwickSetting::Disable;
  std::size_t pointcloud_capacity = 0;
};

/// The channel ends that the worker threads take over.
struct StageEnds {
  platform::channel::Receiver<PointCloudItem> clouds;
  platform::channel::Receiver<ImuMessage> imu;
  platform::channel::Receiver<OdomMessage> odom;
  platform::channel::Sender<FilteredScan> scans;
  platform::channel::Receiver<FilteredScan> scan_receiver;
  platform::channel::Sender<SyncedFrame> frames;
};

struct AssembledPreprocessor {
  std::unique_ptr<Preprocessor> preprocessor;
  StageEnds ends;
};

/// Loads the calibration (when a file is named) and creates the channels and
/// the Preprocessor; starts nothing.
platform::Result<AssembledPreprocessor> assemble_preprocessor(
    tavrine_core::MadgwickSetting ahrs_method, const CalibrationArgs& calibration, double gravity,
    const QueueCapacities& capacities);

}  // namespace brisel
