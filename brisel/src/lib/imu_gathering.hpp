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
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "brisel/messages.hpp"
#include "brisel/prediction.hpp"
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

/// How far behind the newest stamp a sample may lie and still be taken,
/// seconds: an out-of-order sample or a read stamped a little late. One
/// further behind is held in doubt (StreamState): the clock may have gone
/// back.
inline constexpr double kMaxImuStampStep = 1.0;

/// How long the stamps may stand still while samples keep coming before
/// the driver's clock counts as stopped, seconds of samples at the stream's
/// rate. Drivers that read the IMU every 100 ms or so give all the samples
/// of a read one stamp (100 at 1 kHz, 200 at 2 kHz): those are honest
/// motion and all taken.
inline constexpr double kMaxStampStand = 0.5;

/// The rate assumed before the stream's own is known, samples per second:
/// the fastest an honest IMU sends, so that a stop is never judged early.
inline constexpr double kFastestImuRate = 2000.0;

/// Samples held in doubt at most; the oldest goes beyond that (a clock
/// stuck on an absurd stamp).
inline constexpr std::size_t kMaxHeldInDoubt = 4096;

/// The state of the IMU stream as its stamps show it, and what it costs a
/// user watching the pose stream.
enum class StreamState {
  /// Stamps go on at the stream's pace: costs nothing.
  Following,
  /// Samples far from the stream are held until a later sample tells a
  /// wrong stamp (they are dropped alone), a gap in the stream (they are
  /// taken, and the estimator bridges the gap) or a clock that went back
  /// (a new start). Costs a moment's delay.
  InDoubt,
  /// The stamps stood still for longer than a read: further samples that
  /// do not pass the newest stamp are dropped until they move on, and the
  /// scans meanwhile are bridged. Costs the samples of the stop.
  Stopped,
};

/// How one sample's stamp (or a scan's end, as witness) lies against the
/// stream and the samples held in doubt.
enum class StampEvent {
  Advances,        ///< past the newest stamp, by no more than the doubt limit
  Stands,          ///< not past it and not kMaxImuStampStep behind, within a read
  StandsTooLong,   ///< the same, the stamps standing longer than kMaxStampStand
  FarAhead,        ///< past the newest stamp by more than the doubt limit
  FarBehind,       ///< more than kMaxImuStampStep behind the newest stamp
  SharesHeld,      ///< in doubt: the stamp of the samples held, once more
  GoesOnAhead,     ///< in doubt: goes on from samples held ahead of the stream
  GoesOnBehind,    ///< in doubt: goes on from samples held behind the stream
  GoesOnFarAhead,  ///< in doubt: goes on from samples held kMaxScanLead ahead or more
};

/// What becomes of the sample (and of the samples held in doubt, which are
/// dropped whenever the stream leaves InDoubt otherwise or a new Hold
/// replaces them).
enum class StampAction {
  Take,         ///< the sample is taken
  Hold,         ///< the sample is held in doubt, alone
  HoldToo,      ///< the sample joins the samples held
  Drop,         ///< the sample is dropped
  BridgeGap,    ///< the samples held and this one are taken: a gap, bridged
  StartAfresh,  ///< the clock went back (or far ahead): a new start from them
};

struct StampVerdict {
  StreamState next = StreamState::Following;
  StampAction action = StampAction::Take;
  friend bool operator==(const StampVerdict&, const StampVerdict&) = default;
};

/// The whole judgement of the IMU stream: the next state and the action for
/// an event in a state.
StampVerdict judge_stamp(StreamState state, StampEvent event) noexcept;

/// How long a wait for an IMU sample goes before it asks whether the scans
/// behind it crowd the intake: longer than the pause between two reads of
/// any IMU driver (100 ms batches), so that a stream that is only slow is
/// always waited for.
inline constexpr std::chrono::milliseconds kCrowdedWait{250};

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

/// The IMU clock of every sample the intake received, kept or not, and where
/// the latest cloud came against it: moved by the intake (one caller at a
/// time), read by the sync worker.
class SharedImuClock {
 public:
  void add(double t) noexcept {
    value_.store(clock_.add(t), std::memory_order_relaxed);
    samples_.fetch_add(1, std::memory_order_relaxed);
  }
  /// Seconds; −∞ before the first sample.
  double now() const noexcept { return value_.load(std::memory_order_relaxed); }

  /// Records a cloud stamped `stamp` (seconds) coming now, and returns the
  /// record.
  CloudArrival cloud_came(std::uint64_t scan_number, double stamp) {
    const CloudArrival arrival{scan_number, stamp, now(), samples_.load(std::memory_order_relaxed)};
    const std::lock_guard lock(mutex_);
    recent_clouds_[clouds_ % kRecentClouds] = arrival;
    ++clouds_;
    return arrival;
  }
  /// The record of the latest cloud that came.
  CloudArrival latest_cloud() const {
    const std::lock_guard lock(mutex_);
    return clouds_ == 0 ? CloudArrival{} : recent_clouds_[(clouds_ - 1) % kRecentClouds];
  }
  /// The records of the clouds that came after the cloud numbered
  /// `scan_number`, oldest first, as far as the last kRecentClouds reach.
  std::vector<CloudArrival> clouds_after(std::uint64_t scan_number) const {
    std::vector<CloudArrival> out;
    const std::lock_guard lock(mutex_);
    for (std::size_t i = clouds_ > kRecentClouds ? clouds_ - kRecentClouds : 0; i < clouds_; ++i) {
      const CloudArrival& cloud = recent_clouds_[i % kRecentClouds];
      if (cloud.scan_number > scan_number) out.push_back(cloud);
    }
    return out;
  }

 private:
  ImuClock clock_;
  std::atomic<double> value_{-std::numeric_limits<double>::infinity()};
  std::atomic<std::uint64_t> samples_{0};
  /// Clouds whose records are kept: a few seconds of sweeps.
  static constexpr std::size_t kRecentClouds = 32;
  mutable std::mutex mutex_;
  std::array<CloudArrival, kRecentClouds> recent_clouds_{};
  std::size_t clouds_ = 0;  ///< clouds that came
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
  Stalled,      ///< the IMU's clock stopped and nothing newer is queued: the list holds
                ///< what came before the stop, and the scan is bridged
  Incomplete,   ///< not waiting: the initialisation window needs more samples
  Closed,       ///< the IMU queue was closed, or a piece could not be handed on
};

/// A jump of the IMU clock (or a gap in the stream), seconds.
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

  /// While waiting for a sample, `crowded` is asked whenever none came for
  /// kCrowdedWait, or one came from before the span: when it answers true
  /// the wait ends as if the queue had run dry, and the span goes on with
  /// the samples gathered. Unset: waits for as long as the IMU does.
  void stop_waiting_when(std::function<bool()> crowded) { crowded_ = std::move(crowded); }

  /// Fills `imu` with the samples in [span.start, span.end] in arrival order
  /// (the carried sample, the first found beyond the previous span's end,
  /// only when strictly inside), waiting for a sample beyond the end unless
  /// as_sync or `wait` is false. Without as_sync it first waits for a first
  /// sample.
  /// Whenever more than kImuPieceSamples samples before span.hold_from are
  /// held, all but the newest of them go to `hand` in time order and
  /// span.start moves to the last one handed. When the span's end is not
  /// reachable, before or while gathering (the IMU clock went back), or the
  /// IMU's stamps stop advancing (the scan would wait as long as they do),
  /// the samples held are given back for the next span and nothing is kept.
  Gathering gather(ImuSpan& span, std::vector<ImuMessage>& imu, const PieceSink& hand,
                   bool wait = true);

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

  /// Whether any sample was taken: before that no span can be bridged (the
  /// estimator has nothing to go on).
  bool started() const noexcept { return newest_ != -std::numeric_limits<double>::infinity(); }

  /// Whether the intake's IMU clock lies more than kMaxImuStampStep behind
  /// the newest sample taken: samples queued show the clock going back.
  bool clock_went_back() const noexcept { return clock_->now() < newest_ - kMaxImuStampStep; }

  /// The jump of the last Restarted.
  const ImuJump& last_jump() const noexcept { return jump_; }

 private:
  // Bridged: a gap in the stream; the samples after it were queued at the
  // back of the line.
  enum class Next { Sample, Empty, Stalled, Jumped, Bridged, Closed };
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
  // Whether a scan ending at `scan_end` is a second witness of the samples
  // held in doubt: it lies within kMaxImuStampStep of them, as a sample that
  // agrees would, and nearer them than the newest sample taken. Then the
  // held samples are judged as a sample going on from them would judge
  // them (judge_stamp): Jumped for a new start (what was taken before them
  // goes), else Bridged (they are queued for the spans). Empty when the
  // scan tells nothing; a NaN `scan_end` never does.
  Next witness(double scan_end);
  // Judges a sample from the queue: taken (Sample), held in doubt (Empty),
  // dropped (Stalled), Jumped (a new start: the held samples and this one
  // are queued, what came before them goes) or Bridged (a gap: the held
  // samples and this one are queued at the back of the line).
  Next judge(ImuMessage& sample);
  // How `t` lies against the stream (counts a standing sample).
  StampEvent classify(double t);
  // Carries out a verdict for the held samples and `sample` (may be null:
  // a scan witnessed). Returns what judge returns.
  Next apply(StampVerdict verdict, ImuMessage* sample);
  // The stamp advance beyond which a sample is held in doubt, seconds.
  double doubt_limit() const noexcept;
  // Starts the measure of the stream's pace afresh from stamp `t`.
  void restart_pace(double t) noexcept;
  // Puts `samples` back at the head of the line, in their order.
  void give_back(std::vector<ImuMessage>& samples);

  platform::channel::Receiver<ImuMessage>& queue_;
  std::function<bool()> crowded_;
  bool given_up_ = false;  ///< the last wait ended crowded; no sample came since
  bool as_sync_;
  std::shared_ptr<const SharedImuClock> clock_;
  std::deque<ImuMessage> pending_;
  std::optional<ImuMessage> carried_;
  StreamState state_ = StreamState::Following;
  /// The samples held in doubt (InDoubt), in the order they came.
  std::deque<ImuMessage> held_;
  double newest_ = -std::numeric_limits<double>::infinity();  ///< newest stamp taken
  std::size_t standing_ = 0;  ///< samples in a row that did not pass newest_
  /// The stream's pace, measured over windows of about a second of stamps:
  /// the samples per second and the largest advance of the stamps of the
  /// last whole window (0: none yet), and the window being measured.
  double rate_ = 0.0;
  double largest_advance_ = 0.0;
  double window_start_ = -std::numeric_limits<double>::infinity();
  std::size_t window_samples_ = 0;
  double window_advance_ = 0.0;
  ImuJump jump_;
};

}  // namespace brisel
