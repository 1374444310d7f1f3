#pragma once

// The sync worker: turns filtered scans into synchronised frames. It passes
// the first scans on as map-seeding frames, then for every scan gathers the
// IMU samples and wheel odometry of its time span, waits for one ready token
// and has the estimator deskew the points.

#include <atomic>
#include <cstdint>
#include <memory>

#include "brisel/messages.hpp"
#include "brisel/prediction.hpp"
#include "lib/doorbell.hpp"
#include "lib/imu_gathering.hpp"
#include "platform/channel.hpp"
#include "tavrine_core/setting_enums.hpp"

namespace brisel {

/// Held-back odometry kept at most: the messages of the IMU samples held for
/// the next scan (kMaxLidarLag) at up to 1.6 kHz. Beyond it the oldest is
/// dropped with a Warn, so a clock offset between the sensors cannot grow
/// memory without end.
inline constexpr std::size_t kMaxHeldBackOdometry = 16384;

/// What the sync worker owns for its whole life.
struct SyncWorkerContext {
  platform::channel::Receiver<FilteredScan> scans;
  platform::channel::Receiver<ImuMessage> imu;
  platform::channel::Receiver<OdomMessage> odom;
  platform::channel::Receiver<ReadySignal> ready;
  platform::channel::Sender<SyncedFrame> frames;
  std::uint64_t initial_scan_accumulate = 0;  ///< seeding frames to send first
  PredictionCallback prediction;
  bool as_sync = false;  ///< take only the IMU samples already queued
  tavrine_core::LidarVendor vendor = tavrine_core::LidarVendor::Ouster;
  /// The IMU clock of the samples received, moved by the intake.
  std::shared_ptr<const SharedImuClock> imu_clock;
  /// Length of the IMU initialisation window after a jump of the clocks,
  /// seconds (imu.initial_setup).
  double initial_setup = 0.0;
  /// Clouds waiting in the intake's queue, and its capacity: while a scan
  /// waits for IMU samples that do not come and that queue is more than
  /// three quarters full, the scan goes on with the samples it has (the
  /// rest of its span bridged) rather than the intake dropping clouds.
  /// Null: the scan waits for as long as the IMU does.
  std::shared_ptr<const std::atomic<std::uint64_t>> cloud_occupancy = nullptr;
  std::size_t cloud_capacity = 0;
  /// Rung by the intake after each IMU sample or odometry reading offered
  /// and by the filtering thread after each scan and when it ends: while
  /// nothing comes the worker sleeps on it. Null: it looks at the queues
  /// every kIdlePoll instead.
  std::shared_ptr<Doorbell> doorbell = nullptr;
};

/// The sync worker's body: runs until one of its channels ends it (see the
/// log lines in the source); catches and logs everything, never throws.
void sync_worker(SyncWorkerContext context) noexcept;

/// `base` moved by `offset` seconds, counted in integer nanoseconds: the
/// offset is rounded to the nearest nanosecond (NaN counts as 0), the result
/// normalised to nanoseconds below 1e9 and saturated to the signed 32-bit
/// seconds (the last representable nanosecond above, second −2³¹ below).
Stamp stamp_after(Stamp base, double offset) noexcept;

}  // namespace brisel
