#pragma once

// Registration as the binding sees it. A RegistrationPipeline owns a copy of
// the settings and a shared, mutex-guarded registration state (filter, IMU
// propagation state, local map). Three callers reach that state:
//  - the IMU initialisation sink, once, on a caller's thread;
//  - the preprocessing pipeline's sync worker, through the prediction
//    callback that attach_preprocessor installs (propagation and deskew);
//  - the processing thread, through process_frame and state_record.
// Each takes the state's mutex for the duration of its call only, and never
// waits for another lock of its own while holding it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "brisel/messages.hpp"
#include "brisel/preprocessor.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "tavrine_core/settings.hpp"
#include "tavrine_reg/odometry_record.hpp"

namespace tavrine_reg {

struct SharedRegistration;  // the state and its mutex; private to the library

class RegistrationPipeline {
 public:
  /// Builds the local map (settings' capacity, resolution and sensitivity,
  /// 27-cell plane queries), the filter and the IMU state, and logs
  /// "Backend: CPU" (or "Backend: CPU (forced)") at Info. Fails when the
  /// configured LiDAR-to-IMU rotation matrix has no nearest rotation (rank
  /// deficient or not finite) or the map cannot be allocated.
  static platform::Result<RegistrationPipeline> create(const tavrine_core::Settings& settings);

  /// The pipeline's own copy of the settings.
  const tavrine_core::Settings& settings() const noexcept { return settings_; }

 private:
  friend struct PipelineAccess;
  RegistrationPipeline(tavrine_core::Settings settings, std::shared_ptr<SharedRegistration> shared)
      : settings_(std::move(settings)), shared_(std::move(shared)) {}

  tavrine_core::Settings settings_;
  std::shared_ptr<SharedRegistration> shared_;
};

/// The started preprocessing pipeline and the receiving end of its frames.
struct AttachedPreprocessor {
  std::unique_ptr<brisel::Preprocessor> preprocessor;
  platform::channel::Receiver<brisel::SyncedFrame> frames;
};

/// Starts the preprocessing pipeline with the pipeline's settings, its
/// prediction callback and `ready` (the receiving end of the ready-token
/// channel), and takes the frame receiver out of it. Errors of the start
/// are returned unchanged; a missing frame receiver is "Brisel channel is
/// not available".
platform::Result<AttachedPreprocessor> attach_preprocessor(
    const RegistrationPipeline& pipeline, platform::channel::Receiver<brisel::ReadySignal> ready);

/// The IMU initialisation sink. Copies share one mutex, taken before the
/// state's mutex, so calls never overlap. Each call initialises the filter
/// from a window of samples taken at rest. A failure (no usable sample, a
/// mean acceleration all but zero or not finite) is logged at Error (target
/// tavrine_reg::imu, debounced under the key "imu_init_refused") and
/// returned; nothing changes, and the caller collects a fresh window and
/// calls again.
class ImuInitSink {
 public:
  platform::Status operator()(std::span<const brisel::ImuMessage> samples) const;

 private:
  friend ImuInitSink make_imu_init_sink(const RegistrationPipeline& pipeline);
  struct Shared;
  explicit ImuInitSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

/// A sink over the pipeline's state.
ImuInitSink make_imu_init_sink(const RegistrationPipeline& pipeline);

/// Registers one frame from the frame receiver. A map-seeding frame is
/// inserted into the map at the LiDAR pose the IMU initialisation defines
/// and gives nothing (report it with state_record). Any other frame is
/// corrected against the map (when the map holds a voxel), one token is
/// sent on `ready` when given (after the correction, before the map update;
/// a closed channel is not an error), the frame is inserted at the corrected
/// LiDAR pose, and its record is returned: the corrected LiDAR pose, its
/// covariance, the IMU velocity and the frame's last IMU rate, with the full
/// cloud as points when the frame carries one. Holds the state's mutex for
/// the whole registration, never while the caller delivers the record. May
/// throw std::bad_alloc when a scan larger than every earlier one needs
/// memory that is not there (the state's mutex is released).
std::optional<OdometryRecord> process_frame(RegistrationPipeline& pipeline,
                                            brisel::SyncedFrame frame,
                                            platform::channel::Sender<brisel::ReadySignal>* ready);

/// The record of a frame that gave no record (a map-seeding frame): the
/// filter's current LiDAR pose (attitude and position composed with the
/// filter's extrinsic, as in a registered frame's record), pose and twist
/// covariance and velocity, read under the state's mutex, with the given
/// scan number, stamp and angular velocity (take them from the frame before
/// handing it to process_frame), no points and an empty frame id.
OdometryRecord state_record(const RegistrationPipeline& pipeline, std::uint64_t scan_id,
                            brisel::Stamp stamp, const std::array<double, 3>& angular_velocity);

}  // namespace tavrine_reg
