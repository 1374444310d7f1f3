/*
 * Wires the preprocessing pipeline together and hands it to its threads. Assembly creates five
 * bounded channels and splits their ends: the Preprocessor keeps the three intake senders and the
 * frame receiver, while the rest go to the stages. Clouds then pass through the filter thread to
 * the sync worker, which joins them with IMU and odometry and sends frames back. The intake and
 * the threads also share the occupancy count, the IMU clock and the doorbell through shared
 * pointers.
 */
#include "brisel/preprocessor.hpp"

#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "filtering/filter_thread.hpp"
#include "lib/preprocessor_state.hpp"
#include "lib/sync_worker.hpp"
#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace brisel {
namespace ch = platform::channel;

platform::Result<AssembledPreprocessor> assemble_preprocessor(
    tavrine_core::MadgwickSetting ahrs_method, const CalibrationArgs& calibration, double gravity,
    const QueueCapacities& capacities) {
  auto pre = std::make_unique<Preprocessor>();
  // Loaded before any channel exists, so a bad calibration file returns its error with nothing to
  // undo. Without a file the calibrator stays empty and the intake uses the samples as measured.
  if (calibration.parameter_file) {
    auto loaded = gyrotrim::ImuCalibrator::load(*calibration.parameter_file, calibration.samples,
                                                calibration.gyroscope);
    if (!loaded) return std::move(loaded).error();
    pre->calibrator = std::move(loaded).value();
  }
  AssembledPreprocessor out;
  auto [cloud_tx, cloud_rx] = ch::bounded<PointCloudItem>(capacities.pointcloud);
  auto [imu_tx, imu_rx] = ch::bounded<ImuMessage>(capacities.imu);
  auto [odom_tx, odom_rx] = ch::bounded<OdomMessage>(capacities.odom);
  // Both ends of this channel go into the stage ends, as it links the two worker threads and the
  // caller never touches it.
  auto [scan_tx, scan_rx] = ch::bounded<FilteredScan>(capacities.filtered_scan);
  auto [frame_tx, frame_rx] = ch::bounded<SyncedFrame>(capacities.frame);
  pre->pointcloud_sender = std::move(cloud_tx);
  pre->imu_sender = std::move(imu_tx);
  pre->odom_sender = std::move(odom_tx);
  pre->frame_receiver = std::move(frame_rx);
  pre->occupancy = std::make_shared<std::atomic<std::uint64_t>>(0);
  pre->imu_clock = std::make_shared<SharedImuClock>();
  pre->doorbell = std::make_shared<Doorbell>();
  pre->gravity = gravity;
  pre->ahrs_method = ahrs_method;
  // At least 1, because the sync worker turns its crowding check off for a capacity of 0. With the
  // default of 4, three clouds waiting give 12 > 12, no warning; four give 16 > 12, a warning.
  pre->pointcloud_capacity = capacities.pointcloud < 1 ? 1 : capacities.pointcloud;
  out.ends.clouds = std::move(cloud_rx);
  out.ends.imu = std::move(imu_rx);
  out.ends.odom = std::move(odom_rx);
  out.ends.scans = std::move(scan_tx);
  out.ends.scan_receiver = std::move(scan_rx);
  out.ends.frames = std::move(frame_tx);
  out.preprocessor = std::move(pre);
  return out;
}

platform::Result<std::unique_ptr<Preprocessor>> start_preprocessor(
    tavrine_core::MadgwickSetting ahrs_method, CalibrationArgs calibration,
    const tavrine_core::PreprocessingSettings& settings, PredictionCallback prediction,
    double gravity, tavrine_core::LidarVendor vendor, ch::Receiver<ReadySignal> ready) {
  auto assembled = assemble_preprocessor(ahrs_method, calibration, gravity, QueueCapacities{});
  if (!assembled) return std::move(assembled).error();
  tavrine_core::set_debounce(settings.warning_debounce);
  StageEnds& ends = assembled->ends;
  try {
    // The values are positional and must follow the field order of the context. The shared
    // pointers are copied, so the detached thread keeps those objects alive after the Preprocessor
    // is gone.
    SyncWorkerContext sync{std::move(ends.scan_receiver),
                           std::move(ends.imu),
                           std::move(ends.odom),
                           std::move(ready),
                           std::move(ends.frames),
                           settings.initial_scan_accumulate,
                           std::move(prediction),
                           settings.as_sync,
                           vendor,
                           assembled->preprocessor->imu_clock,
                           settings.initial_setup,
                           assembled->preprocessor->occupancy,
                           assembled->preprocessor->pointcloud_capacity,
                           assembled->preprocessor->doorbell};
    std::thread(sync_worker, std::move(sync)).detach();
    FilterThreadContext filter{settings,
                               std::move(ends.clouds),
                               std::move(ends.scans),
                               assembled->preprocessor->occupancy,
                               vendor,
                               assembled->preprocessor->doorbell};
    std::thread(filter_thread, std::move(filter)).detach();
  } catch (const std::exception&) {
    // Whatever did start ends on its own once the ends released here and in
    // the Preprocessor disconnect.
    return platform::Error("failed to spawn thread");
  }
  return std::move(assembled->preprocessor);
}

ch::Receiver<SyncedFrame> take_frame_receiver(Preprocessor& pre) {
  return std::move(pre.frame_receiver);
}

}  // namespace brisel

// Defined here because deleting needs the complete class, which the state header supplies.
// Deleting also releases the intake senders.
void std::default_delete<brisel::Preprocessor>::operator()(
    brisel::Preprocessor* pre) const noexcept {
  delete pre;
}
