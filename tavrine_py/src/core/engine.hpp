#pragma once

// The estimator as the binding drives it. Everything the Handle needs of
// registration goes through this interface: starting the preprocessing with
// the estimator's prediction, the one-time IMU initialisation, and turning
// each synchronised frame into the record to deliver.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "brisel/messages.hpp"
#include "brisel/preprocessor.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "tavrine_core/settings.hpp"
#include "tavrine_reg/odometry_record.hpp"

namespace tavrine_py {

/// Initialises the filter from the held-back samples of the IMU window (never
/// an empty batch, in arrival order). An error means the samples cannot
/// initialise the filter (e.g. no gravity direction); the window then stays
/// open. Not thread-safe: the caller serialises calls with its own mutex.
using ImuInitSink = std::function<platform::Status(const std::vector<brisel::ImuMessage>&)>;

/// The processing thread's half of the engine: owns the estimator.
class FrameProcessor {
 public:
  FrameProcessor();
  FrameProcessor(FrameProcessor&&) noexcept;
  FrameProcessor& operator=(FrameProcessor&&) noexcept;
  ~FrameProcessor();

  /// Registers `frame`, or seeds the map with it, and returns the record to
  /// deliver: for a seeding frame the filter's current state (no points,
  /// empty frame id, the frame's stamp and scan number), for every other
  /// frame the registered record. Sends the ready token of every frame that
  /// does not seed the map on `ready`, after its correction and before the
  /// map update. Nothing when the frame gives no result. May throw on a
  /// broken invariant, which ends the processing thread.
  std::optional<tavrine_reg::OdometryRecord> process(
      brisel::SyncedFrame frame, platform::channel::Sender<brisel::ReadySignal>& ready);

  struct Impl;
  explicit FrameProcessor(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

/// A started engine, split between its holders.
struct EngineParts {
  std::unique_ptr<brisel::Preprocessor> preprocessor;       ///< to the Handle
  ImuInitSink imu_init_sink;                                ///< to the Handle
  platform::channel::Receiver<brisel::SyncedFrame> frames;  ///< to the processing thread
  FrameProcessor processor;                                 ///< to the processing thread
};

/// Builds the estimator from `settings` (vendor override applied) and starts
/// the preprocessing with its prediction and the receiving end of the ready
/// channel. The error is the preprocessor's message, unwrapped; on failure
/// nothing has been started.
platform::Result<EngineParts> start_engine(const tavrine_core::Settings& settings,
                                           platform::channel::Receiver<brisel::ReadySignal> ready);

}  // namespace tavrine_py
