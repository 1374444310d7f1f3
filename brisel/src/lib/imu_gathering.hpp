#pragma once

// The IMU side of the sync worker: judges each sample's stamp against the
// stream around it, decides whether the IMU will reach a scan, and takes the
// samples of the scan's span from the IMU queue. The samples before the
// scan's first point go to the estimator in pieces as they pile up, so a
// span of any length (the LiDAR fell silent while the IMU went on) is worked
// through in bounded memory and none of it is discarded.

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

/// How long the IMU samples received while no scan comes are kept for the
/// scan to come, seconds behind the IMU clock: a LiDAR driver hands a sweep
/// over a fraction of a second after it ends and may hold sweeps back for
/// seconds. Older samples go to the estimator while the LiDAR is silent (or
/// are let go before the first scan: no scan to come can use them).
inline constexpr double kMaxLidarLag = 10.0;

/// Samples before a scan's first point held at most: one more and all but the
/// newest of them go to the estimator as a piece. An honest span holds one
/// sweep (100 samples of a 1 kHz IMU over 0.1 s) and never reaches this.
/// The samples from the first point on are all held, for the deskew: the
/// filtering thread keeps a scan's point times within about a second.
inline constexpr std::size_t kImuPieceSamples = 1000;

/// How far apart two consecutive IMU stamps may lie for the stream to go on,
/// seconds. Honest streams step by a few milliseconds, with jitter, bursts
/// and a lost packet or two; a sample further from the newest one is held
/// until the next shows whether it was stamped wrongly (the next agrees with
/// the stream before it: the sample is dropped) or the clock jumped (the next
/// agrees with it). A jump is more than the filter can bridge: integrating
/// across it would hold one sample's motion for the whole gap.
inline constexpr double kMaxImuStampStep = 1.0;

/// Samples in a row whose stamps do not pass the newest one that are still
/// taken: bursts share a stamp over a few samples (20 at most seen), an
/// out-of-order sample lies just behind. Beyond this the driver's clock has
/// stopped, and further samples are dropped until it moves again; that is
/// 0.64 s at 100 Hz, so that the scans waiting meanwhile do not fill the
/// queues.
inline constexpr std::size_t kMaxStalledSamples = 64;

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

/// The IMU clock of every sample the intake received, kept or not: moved by
/// the intake (one caller at a time), read by the sync worker.
class SharedImuClock {
 public:
  void add(double t) noexcept { value_.store(clock_.add(t), std::memory_order_relaxed); }
  /// Seconds; −∞ before the first sample.
  double now() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  ImuClock clock_;
  std::atomic<double> value_{-std::numeric_limits<double>::infinity()};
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
  Restarted,    ///< the IMU clock jumped (last_jump): what was held is gone
  Stalled,      ///< the IMU's stamps stopped advancing: scan dropped, samples kept
  Incomplete,   ///< not waiting: the initialisation window needs more samples
  Closed,       ///< the IMU queue was closed, or a piece could not be handed on
};

/// A jump of the IMU clock, seconds.
struct ImuJump {
  double from = 0.0;  ///< the newest stamp before it
  double to = 0.0;    ///< the first stamp after it
};

/// Takes a leading piece of a span: samples in time order, all before the
/// scan's first point. False ends the gathering as Closed.
using PieceSink = std::function<bool(std::vector<ImuMessage>& piece)>;

/// Takes IMU samples for one span after another.
class ImuGatherer {
 public:
  /// `clock` is the intake's; `as_sync` takes only the samples already queued.
  ImuGatherer(platform::channel::Receiver<ImuMessage>& queue, bool as_sync,
              std::shared_ptr<const SharedImuClock> clock);

  /// Whether the IMU will reach time `t`: the IMU clock lies at most
  /// kMaxScanLead before it. True while no sample has been received; false
  /// for a NaN `t`, which no sample reaches.
  bool reachable(double t) const noexcept;

  /// Fills `imu` with the samples in [span.start, span.end] in arrival order
  /// (the carried sample, the first found beyond the previous span's end,
  /// only when strictly inside), waiting for a sample beyond the end unless
  /// as_sync. Without as_sync it first waits for a first sample.
  /// Whenever more than kImuPieceSamples samples before span.hold_from are
  /// held, all but the newest of them go to `hand` in time order and
  /// span.start moves to the last one handed. When the span's end is not
  /// reachable, before or while gathering (the IMU clock went back), or the
  /// IMU's stamps stop advancing (the scan would wait as long as they do),
  /// the samples held are given back for the next span and nothing is kept.
  Gathering gather(ImuSpan& span, std::vector<ImuMessage>& imu, const PieceSink& hand);

  /// While no scan comes and a chain of spans goes on from `start`: takes
  /// everything queued without waiting and, when more than kImuPieceSamples
  /// samples after `start` lie kMaxLidarLag or more behind the IMU clock,
  /// hands all but the newest of them on as `gather` does, moving `start` to
  /// the last one handed. Every other sample is held for the next span, in
  /// the order it came: at most kImuPieceSamples and the last kMaxLidarLag
  /// of samples. A LiDAR silence of any length then never fills the IMU
  /// queue.
  Gathering advance(double& start, const PieceSink& hand);

  /// While no scan comes and no chain of spans exists (before the first scan
  /// that gets IMU data, or after a restart): takes everything queued
  /// without waiting and keeps only the samples of the last kMaxLidarLag
  /// behind the IMU clock, in the order they came.
  Gathering keep_recent();

  /// After a restart: adds samples to `batch`, a fresh IMU initialisation
  /// window of `window` seconds, waiting for each when `wait` (Incomplete
  /// when not waiting and the queue runs dry first). The first sample opens
  /// the window at its stamp, an older one opens it anew, and the first at
  /// or past its end closes it (Filled) and stays queued for the spans
  /// (with `window` ≤ 0 the first sample alone is the window, and it stays
  /// queued too).
  Gathering initialisation_window(double window, std::vector<ImuMessage>& batch, bool wait);

  /// Before a scan ending at `scan_end` is judged, without waiting: whether
  /// the IMU clock jumped. A sample held far from the stream is settled by
  /// the scan when the scan agrees with it (confirmed_by), else by the
  /// samples queued behind it; with `look` (the scan would be dropped on the
  /// clock as it stands) the queued samples are judged even when none is
  /// held, for one that starts a jump. Restarted when the clock jumped (what
  /// was held before goes), else Filled: a sample still held is settled by
  /// the next one, as the scan's span is gathered.
  Gathering settle_suspect(double scan_end, bool look);

  /// The jump of the last Restarted.
  const ImuJump& last_jump() const noexcept { return jump_; }

 private:
  enum class Next { Sample, Empty, Stalled, Jumped, Closed };
  static constexpr double kNoScanEnd = std::numeric_limits<double>::quiet_NaN();

  // The loop of `gather` and `advance`: waits for each sample when `wait`,
  // and judges whether the IMU reaches the span's end `for_scan`.
  Gathering take(ImuSpan& span, std::vector<ImuMessage>& imu, const PieceSink& hand, bool wait,
                 bool for_scan);
  // The next sample: given-back ones first, then the queue's (pull).
  Next next(ImuMessage& sample, bool wait, double scan_end = kNoScanEnd);
  // The next sample from the queue, judged by its stamp (`judge`); a sample
  // held is settled at once when the scan ending at `scan_end` (NaN: none)
  // agrees with it (Jumped).
  Next pull(ImuMessage& sample, bool wait, double scan_end);
  // Whether a scan ending at `scan_end` is the second witness of the sample
  // held far from the stream: it lies within kMaxImuStampStep of it, as a
  // sample that agrees would, and nearer it than the newest sample taken.
  // Then both clocks jumped, and the held sample is queued at the head of
  // the line (what was taken before it goes). False for a NaN `scan_end`.
  bool confirmed_by(double scan_end);
  // Whether a sample from the queue is taken (Sample), held (Empty),
  // dropped because the stamps stopped advancing (Stalled), or shows with
  // the suspect that the clock jumped (Jumped: both are queued at the head
  // of the line).
  Next judge(ImuMessage& sample);
  // Puts `samples` back at the head of the line, in their order.
  void give_back(std::vector<ImuMessage>& samples);

  platform::channel::Receiver<ImuMessage>& queue_;
  bool as_sync_;
  std::shared_ptr<const SharedImuClock> clock_;
  std::deque<ImuMessage> pending_;
  std::optional<ImuMessage> carried_;
  /// A sample stamped more than kMaxImuStampStep from newest_, until the
  /// next sample tells a wrong stamp from a jump.
  std::optional<ImuMessage> suspect_;
  double newest_ = -std::numeric_limits<double>::infinity();  ///< newest stamp taken
  std::size_t stalled_ = 0;  ///< samples in a row that did not pass newest_
  ImuJump jump_;
};

}  // namespace brisel
