#pragma once

// The IMU side of the sync worker: decides whether the IMU will reach a
// scan, and takes the samples of the scan's span from the IMU queue. The
// samples before the scan's first point go to the estimator in pieces as
// they pile up, so a span of any length (the LiDAR fell silent while the IMU
// went on) is worked through in bounded memory and none of it is discarded.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "brisel/messages.hpp"
#include "platform/channel.hpp"

namespace brisel {

/// How far past the IMU clock (the newest sample received) a scan's span may
/// end for the IMU to be expected to reach it, seconds. Drivers hand IMU data
/// over late: in bursts, or held back for seconds and then all at once, and a
/// LiDAR clock may step ahead for a while. A scan further ahead is stamped on
/// another clock, or wrongly: waiting for it would hold up every scan behind
/// it for as long, so it is dropped.
inline constexpr double kMaxScanLead = 10.0;

/// How far a scan's first point may lie behind the IMU clock, seconds: the
/// LiDAR hands a sweep over a fraction of a second after it ends, and its
/// driver may hold sweeps back for seconds as the IMU's may hold samples
/// (kMaxScanLead). Samples older than that go to the estimator while the
/// LiDAR is silent; a scan that comes later still finds the filter past it.
inline constexpr double kMaxLidarLag = kMaxScanLead;

/// Samples before a scan's first point held at most: one more and all but the
/// newest of them go to the estimator as a piece. An honest span holds one
/// sweep (100 samples of a 1 kHz IMU over 0.1 s) and never reaches this.
/// The samples from the first point on are all held, for the deskew: the
/// filtering thread keeps a scan's point times within about a second.
inline constexpr std::size_t kImuPieceSamples = 1000;

/// Sorts `list` ascending by time value; equal stamps keep their arrival order.
template <class Message>
void sort_by_stamp(std::vector<Message>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Message& a, const Message& b) {
    return a.stamp.seconds() < b.stamp.seconds();
  });
}

/// The IMU clock as the newest samples tell it, seconds: the median stamp of
/// the last three samples. One sample stamped far off (a glitch at the start
/// or the end of time) moves it nowhere; a clock that really jumps is
/// followed from its second sample on.
class ImuClock {
 public:
  /// Takes the stamp of the newest sample and returns the clock.
  double add(double t) noexcept;

 private:
  std::array<double, 3> recent_{};
  std::size_t next_ = 0;  ///< slot of the next stamp, the oldest one's
  bool started_ = false;  ///< every slot holds the first stamp until overwritten
};

/// The time span of one scan, seconds on the sensors' clock.
struct ImuSpan {
  double start = 0.0;      ///< where gathering begins: the end of the last frame's span
  double hold_from = 0.0;  ///< the scan's earliest point time: samples from here on are held
  double end = 0.0;
};

/// How one gathering ended.
enum class Gathering {
  Filled,       ///< the rest of the span's samples are in the list (possibly none)
  Unreachable,  ///< the IMU will not reach the span's end: scan dropped
  Closed,       ///< the IMU queue was closed, or a piece could not be handed on
};

/// Takes a leading piece of a span: samples in time order, all before the
/// scan's first point. False ends the gathering as Closed.
using PieceSink = std::function<bool(std::vector<ImuMessage>& piece)>;

/// Takes IMU samples for one span after another.
class ImuGatherer {
 public:
  /// `clock` holds the ImuClock of the samples queued (seconds; −∞ before
  /// the first), or is null when unknown; `as_sync` takes only the samples
  /// already queued.
  ImuGatherer(platform::channel::Receiver<ImuMessage>& queue, bool as_sync,
              std::shared_ptr<const std::atomic<double>> clock);

  /// Whether the IMU will reach time `t`: the IMU clock (ImuClock), the
  /// later of that of the samples queued and that of the samples taken, lies
  /// at most kMaxScanLead before it. True while no sample has been seen.
  bool reachable(double t) const noexcept;

  /// Fills `imu` with the samples in [span.start, span.end] in arrival order
  /// (the carried sample, the first found beyond the previous span's end,
  /// only when strictly inside), waiting for a sample beyond the end unless
  /// as_sync. Without as_sync it first waits for the IMU clock to be known.
  /// Whenever more than kImuPieceSamples samples before span.hold_from are
  /// held, all but the newest of them go to `hand` in time order and
  /// span.start moves to the last one handed. When the span's end is not
  /// reachable, before or while gathering (the IMU clock went back), the
  /// samples held are given back for the next span and nothing is kept.
  Gathering gather(ImuSpan& span, std::vector<ImuMessage>& imu, const PieceSink& hand);

  /// While no scan comes: takes everything queued without waiting and, when
  /// more than kImuPieceSamples samples after `start` lie kMaxLidarLag or
  /// more behind the IMU clock, hands all but the newest of them on as
  /// `gather` does, moving `start` to the last one handed. Every other sample
  /// is held for the next span, in the order it came: at most
  /// kImuPieceSamples and the last kMaxLidarLag of samples. A LiDAR silence
  /// of any length then never fills the IMU queue.
  Gathering advance(double& start, const PieceSink& hand);

 private:
  // The loop of `gather`: waits for each sample when `wait`.
  Gathering take(ImuSpan& span, std::vector<ImuMessage>& imu, const PieceSink& hand, bool wait);
  // The next sample: given-back ones first, then the queue; a sample taken
  // from the queue moves the IMU clock.
  platform::channel::RecvStatus next(ImuMessage& sample, bool wait);
  // Puts `samples` back at the head of the line, in their order.
  void give_back(std::vector<ImuMessage>& samples);

  platform::channel::Receiver<ImuMessage>& queue_;
  bool as_sync_;
  std::shared_ptr<const std::atomic<double>> clock_;
  ImuClock taken_clock_;  ///< of the samples taken from the queue
  double taken_ = -std::numeric_limits<double>::infinity();  ///< its value
  std::deque<ImuMessage> pending_;
  std::optional<ImuMessage> carried_;
};

}  // namespace brisel
