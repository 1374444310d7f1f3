#pragma once

// The IMU side of the sync worker: gathers the samples of one scan's time
// span from the IMU queue, holding at most kMaxSpanImuSamples for it, and
// gives back what it took when the span cannot be filled within that bound.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "brisel/messages.hpp"
#include "platform/channel.hpp"

namespace brisel {

/// Most IMU samples the sync worker holds for one scan's span. An honest
/// span is one sweep (0.1 s of a 10 Hz sensor: 100 samples at 1 kHz, 200 at
/// 2 kHz), or a few sweeps when scans before it were dropped; 2000 leaves
/// that room many times over. A span that needs more belongs to a scan
/// stamped far from the IMU clock, and waiting for it costs at most 2000
/// samples: 10 s of a 200 Hz IMU, 2 s at 1 kHz. A scan whose points all
/// carry the largest integer offset, 4.29 s after its stamp, spans 4.4 s
/// (880 samples at 200 Hz): odd, but honest, and it still fits.
inline constexpr std::size_t kMaxSpanImuSamples = 2000;

/// The time span of one scan, seconds on the sensors' clock.
struct ImuSpan {
  double start = 0.0;      ///< where gathering begins (the chain's start)
  double own_start = 0.0;  ///< the scan's own start
  double end = 0.0;
  /// Whether `start` continues the chain of spans: samples before it are
  /// then of no use to any later scan. Otherwise they are kept for the next
  /// scan should this one be dropped.
  bool chained = false;
};

/// How one gathering ended.
enum class Gathering {
  Filled,      ///< the samples of the span are in the list (possibly none)
  Unfillable,  ///< the span cannot be filled within kMaxSpanImuSamples: scan dropped
  Closed,      ///< the IMU queue was closed: the worker ends
};

/// Takes IMU samples for one span after another. Samples already taken for
/// a span that cannot be filled are given back: the next span sees them
/// before what is still queued, in the order they arrived.
class ImuGatherer {
 public:
  /// `clock` holds the stamp of the latest sample queued (seconds), or is
  /// null when unknown; `as_sync` takes only the samples already queued.
  ImuGatherer(platform::channel::Receiver<ImuMessage>& queue, bool as_sync,
              std::shared_ptr<const std::atomic<double>> clock);

  /// Fills `imu` with the samples in [span.start, span.end] in arrival order
  /// (the carried sample, the first found beyond the previous span's end,
  /// only when strictly inside), waiting for a sample beyond the end unless
  /// as_sync. When the span would need more than kMaxSpanImuSamples (held,
  /// or projected to its end at the pace the samples come), the IMU clock
  /// decides. If it has reached the scan's own start, or will within that
  /// many samples, the scan is real and only the chain is too long (the
  /// LiDAR fell silent): span.start moves to span.own_start and `restarted`
  /// is set. Otherwise the scan cannot be filled: nothing is kept and every
  /// sample taken for it is given back.
  Gathering gather(ImuSpan& span, std::vector<ImuMessage>& imu, bool& restarted);

  /// Samples given back and waiting for the next span.
  std::size_t given_back() const noexcept { return pending_.size(); }

 private:
  // The next sample: given-back ones first, then the queue.
  platform::channel::RecvStatus next(ImuMessage& sample);

  platform::channel::Receiver<ImuMessage>& queue_;
  bool as_sync_;
  std::shared_ptr<const std::atomic<double>> clock_;
  std::deque<ImuMessage> pending_;
  std::optional<ImuMessage> carried_;
  double period_ = 0.0;  ///< seconds between samples of the last span filled; 0 unknown
};

}  // namespace brisel
