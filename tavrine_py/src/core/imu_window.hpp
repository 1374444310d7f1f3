#pragma once

// The IMU initialisation window of one Handle: the first samples are held
// back and handed over once, as one batch, to initialise the filter; every
// later sample passes straight on.

#include <optional>
#include <vector>

#include "brisel/messages.hpp"

namespace tavrine_py {

/// What to do with one sample after the window has judged it.
struct ImuWindowStep {
  /// Present (and never empty) exactly once per window: the held samples,
  /// in arrival order, to hand to the initialisation.
  std::optional<std::vector<brisel::ImuMessage>> batch;
  /// Whether the sample itself passes on to the preprocessor.
  bool forward = false;
};

/// The window's state. Not synchronised: its owner guards it with a mutex.
class ImuInitBuffer {
 public:
  /// `window` is the window length in seconds (imu.initial_setup).
  explicit ImuInitBuffer(double window) : window_(window) {}

  /// Judges one sample by its time value t (seconds), with W the window:
  ///  - the first sample opens the window at t; a sample older than the
  ///    window's start restarts it at t and discards the samples held so
  ///    far (an equal stamp restarts nothing);
  ///  - W ≤ 0: the first sample is handed over as a batch of one and passes on;
  ///  - t − start < W while collecting: held, not passed on;
  ///  - t − start ≥ W while collecting: the held samples are handed over (the
  ///    sample itself is not among them) and the sample passes on.
  /// A batch whose samples cannot initialise the filter is given back with
  /// reopen(); otherwise collecting ends for good with the hand-over.
  ImuWindowStep push(const brisel::ImuMessage& sample);

  /// Reopens the window after the initialisation refused `batch`: its
  /// samples are held again, in their order, followed by `trigger` (the
  /// sample whose push handed the batch over) unless the batch holds it
  /// already (window ≤ 0); collecting goes on.
  void reopen(std::vector<brisel::ImuMessage> batch, const brisel::ImuMessage& trigger);

  bool collecting() const noexcept { return pending_.has_value(); }

 private:
  double window_;
  std::optional<double> start_;
  std::optional<std::vector<brisel::ImuMessage>> pending_{std::in_place};
};

}  // namespace tavrine_py
