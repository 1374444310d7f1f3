#pragma once

// The sensor preprocessing pipeline as its owner sees it: start it once per
// Handle, then push point clouds, IMU samples and wheel odometry. The push
// operations never wait for queue space: what does not fit is dropped with a
// (debounced) warning.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brisel/messages.hpp"
#include "brisel/prediction.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "tavrine_core/setting_enums.hpp"
#include "tavrine_core/settings.hpp"

namespace brisel {

/// Where the IMU calibration comes from.
struct CalibrationArgs {
  std::optional<std::string> parameter_file;  ///< none: no calibration
  std::uint64_t samples = 0;                  ///< samples the gyroscope calibration consumes
  bool gyroscope = false;                     ///< whether the gyroscope is calibrated
};

class Preprocessor;

}  // namespace brisel

/// Owners release a Preprocessor through std::unique_ptr with only this
/// header in hand; its definition stays private to the library.
template <>
struct std::default_delete<brisel::Preprocessor> {
  void operator()(brisel::Preprocessor* pre) const noexcept;
};

namespace brisel {

/// Loads the calibration file (when one is named), creates the intake and
/// stage channels, sets the process-wide warning debounce and starts the
/// sync worker and the filtering thread, both detached. On failure nothing
/// has been started and the callback and the ready receiver are released.
platform::Result<std::unique_ptr<Preprocessor>> start_preprocessor(
    tavrine_core::MadgwickSetting ahrs_method, CalibrationArgs calibration,
    const tavrine_core::PreprocessingSettings& settings, PredictionCallback prediction,
    double gravity, tavrine_core::LidarVendor vendor,
    platform::channel::Receiver<ReadySignal> ready);

/// Takes the next process-wide scan number (the first cloud of a process gets
/// 1; dropped clouds use up their numbers), queues the cloud under it if
/// there is room and returns it, also when the cloud was dropped.
std::uint64_t push_pointcloud(Preprocessor& pre, PointCloud2Message cloud);

/// Runs the calibration and the AHRS filter on one sample and queues it.
/// Returns the message as rewritten by the AHRS when a copy was queued,
/// nothing when the calibration consumed it or it was dropped.
std::optional<ImuMessage> push_imu(Preprocessor& pre, ImuMessage imu);

/// Queues one odometry message, or drops it.
void push_odom(Preprocessor& pre, const OdomMessage& odom);

/// Takes the receiving end of the frame channel out of the preprocessor, for
/// the processing thread; empty once taken.
platform::channel::Receiver<SyncedFrame> take_frame_receiver(Preprocessor& pre);

}  // namespace brisel
