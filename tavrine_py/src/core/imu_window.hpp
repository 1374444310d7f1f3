#pragma once

// The IMU initialisation window of one Handle: the first samples are held
// back and handed over once, as one batch, to initialise the filter; every
// later sample passes straight on.

#include <cstddef>
#include <optional>
#include <vector>

#include "brisel/messages.hpp"

namespace tavrine_py {

/// What to do with one sample after the window has judged it.
struct ImuWindowStep {
  /// Present (and never empty) once per window: the held samples, in
  /// arrival order, to hand to the initialisation.
  std::optional<std::vector<brisel::ImuMessage>> batch;
  /// Whether the sample itself passes on to the preprocessor.
  bool forward = false;
  /// Whether the sample was left out while collecting because the
  /// initialisation cannot use it (tavrine_reg::usable_for_initialisation).
  bool left_out = false;
};

/// The window's state. Not synchronised: its owner guards it with a mutex.
class ImuInitBuffer {
 public:
  /// Most samples one window holds: 8192 of about 300 B (2.5 MB), 41 s at
  /// 200 Hz or 8 s at 1 kHz. A window whose stamps stall (a stuck clock)
  /// would otherwise grow without end.
  static constexpr std::size_t kMaxHeld = 8192;

  /// `window` is the window length in seconds (imu.initial_setup).
  explicit ImuInitBuffer(double window) : window_(window) {}

  /// Judges one sample by its time value t (seconds), with W the window:
  ///  - while collecting, a sample the initialisation cannot use (zero or
  ///    non-finite acceleration, non-finite rate) is left out: it neither
  ///    opens, restarts nor joins the window, and does not pass on;
  ///  - the first sample opens the window at t; a sample older than the
  ///    window's start restarts it at t and discards the samples held so
  ///    far (an equal stamp restarts nothing);
  ///  - W ≤ 0: the first sample is handed over as a batch of one and passes on;
  ///  - t − start < W while collecting: held, not passed on; once kMaxHeld
  ///    samples are held, each further one replaces the last held one, so
  ///    the batch always ends with the newest sample;
  ///  - t − start ≥ W while collecting: the held samples are handed over (the
  ///    sample itself is not among them) and the sample passes on.
  /// After the hand-over every sample passes on. A batch that the
  /// initialisation refuses is reported with restart_after_refusal().
  ImuWindowStep push(const brisel::ImuMessage& sample);

  /// The initialisation refused the batch that `trigger` (the sample whose
  /// push handed it over) closed: the batch is gone, and a fresh window
  /// starts, opened by `trigger` when W > 0 (with W ≤ 0 the trigger was the
  /// batch itself).
  void restart_after_refusal(const brisel::ImuMessage& trigger);

  bool collecting() const noexcept { return pending_.has_value(); }

  /// Samples held in the current window.
  std::size_t held() const noexcept { return pending_ ? pending_->size() : 0; }

 private:
  void hold(const brisel::ImuMessage& sample);

  double window_;
  std::optional<double> start_;
  std::optional<std::vector<brisel::ImuMessage>> pending_{std::in_place};
};

}  // namespace tavrine_py
