#include "lib/imu_gathering.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace brisel {
namespace {

namespace ch = platform::channel;

constexpr const char* kTarget = "brisel";
constexpr double kUnknown = -std::numeric_limits<double>::infinity();
// Samples one initialisation window holds at most, as the Handle's: a window
// whose stamps stall would otherwise grow without end.
constexpr std::size_t kMaxWindowSamples = 8192;
// The stream's pace is measured over windows of this many seconds of stamps.
constexpr double kPaceWindow = 1.0;
// A sample further ahead of the newest stamp than this many of the stream's
// largest recent advances, and than kMinDoubt seconds, is held in doubt
// (kMaxImuStampStep ahead before the stamps have advanced at all).
// Honest streams advance by one step at a time, a lost packet now and then,
// or a read's worth (0.1 s) where a read shares a stamp.
constexpr double kDoubtAdvances = 4.0;
constexpr double kMinDoubt = 0.1;
// Advances from the samples held shorter than this share of the stream's
// mean step are the held stamp again (a burst 1 µs apart): no news.
constexpr double kSameStampShare = 0.5;

}  // namespace

double ImuClock::add(double t) noexcept {
  if (!started_) recent_.fill(t);
  started_ = true;
  recent_[next_] = t;
  next_ = (next_ + 1) % recent_.size();
  const double a = recent_[0];
  const double b = recent_[1];
  const double c = recent_[2];
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

ImuGatherer::ImuGatherer(ch::Receiver<ImuMessage>& queue, bool as_sync,
                         std::shared_ptr<const SharedImuClock> clock)
    : queue_(queue), as_sync_(as_sync), clock_(std::move(clock)) {}

bool ImuGatherer::reachable(double t) const noexcept {
  const double clock = clock_->now();
  return clock == kUnknown || t - clock <= kMaxScanLead;
}

StampVerdict judge_stamp(StreamState state, StampEvent event) noexcept {
  using enum StampEvent;
  using S = StreamState;
  using A = StampAction;
  switch (event) {
    case Advances: return {S::Following, A::Take};
    case Stands:
      return {state == S::Stopped ? S::Stopped : S::Following,
              state == S::Stopped ? A::Drop : A::Take};
    case StandsTooLong: return {S::Stopped, A::Drop};
    case FarAhead:
    case FarBehind: return {S::InDoubt, A::Hold};
    case SharesHeld: return {S::InDoubt, A::HoldToo};
    case GoesOnAhead: return {S::Following, A::BridgeGap};
    case GoesOnBehind:
    case GoesOnFarAhead: return {S::Following, A::StartAfresh};
  }
  return {S::Following, A::Take};
}

double ImuGatherer::doubt_limit() const noexcept {
  const double advance = std::max(largest_advance_, window_advance_);
  // Before the stamps have advanced once the stream's pace is unknown.
  if (advance == 0.0) return kMaxImuStampStep;
  return std::max(kMinDoubt, kDoubtAdvances * advance);
}

void ImuGatherer::restart_pace(double t) noexcept {
  window_start_ = t;
  window_samples_ = 0;
  window_advance_ = 0.0;
}

StampEvent ImuGatherer::classify(double t) {
  if (!held_.empty()) {
    const double s = held_.back().stamp.seconds();
    const double rate = rate_ > 0.0 ? rate_ : kFastestImuRate;
    const double on = t - s;
    if (on >= 0.0 && on < kSameStampShare / rate) return StampEvent::SharesHeld;
    if (on > 0.0 && on <= doubt_limit()) {
      if (s < newest_) return StampEvent::GoesOnBehind;
      return s - newest_ < kMaxScanLead ? StampEvent::GoesOnAhead : StampEvent::GoesOnFarAhead;
    }
  }
  const double d = t - newest_;
  if (d > doubt_limit()) return StampEvent::FarAhead;
  if (d > 0.0) return StampEvent::Advances;
  if (!(d >= -kMaxImuStampStep)) return StampEvent::FarBehind;
  ++standing_;
  const double rate = rate_ > 0.0 ? rate_ : kFastestImuRate;
  return static_cast<double>(standing_) / rate > kMaxStampStand ? StampEvent::StandsTooLong
                                                                : StampEvent::Stands;
}

ImuGatherer::Next ImuGatherer::apply(StampVerdict verdict, ImuMessage* sample) {
  const StreamState was = state_;
  state_ = verdict.next;
  const auto drop_held = [&] {
    if (held_.empty()) return;
    if (tavrine_core::should_log("imu_stamp_out_of_line")) {
      platform::log::warn(kTarget,
                          "Dropping IMU samples stamped {:.6f} ({} of them): far from the "
                          "samples before and after them",
                          held_.front().stamp.seconds(), held_.size());
    }
    held_.clear();
  };
  switch (verdict.action) {
    case StampAction::Take: {
      drop_held();
      const double t = sample->stamp.seconds();
      if (t > newest_) {
        window_advance_ = std::max(window_advance_, t - newest_);
        newest_ = t;
        standing_ = 0;
      }
      ++window_samples_;
      if (newest_ - window_start_ >= kPaceWindow) {
        rate_ = static_cast<double>(window_samples_) / (newest_ - window_start_);
        largest_advance_ = window_advance_;
        restart_pace(newest_);
      }
      return Next::Sample;
    }
    case StampAction::Hold:
      drop_held();
      held_.push_back(std::move(*sample));
      return Next::Empty;
    case StampAction::HoldToo:
      if (held_.size() == kMaxHeldInDoubt) held_.pop_front();
      held_.push_back(std::move(*sample));
      return Next::Empty;
    case StampAction::Drop:
      drop_held();
      if (was != StreamState::Stopped && tavrine_core::should_log("imu_stamps_stalled")) {
        platform::log::warn(kTarget,
                            "Dropping IMU samples: their stamps stopped advancing at {:.6f} "
                            "({} samples in a row)",
                            newest_, standing_);
      }
      return Next::Stalled;
    case StampAction::BridgeGap:
    case StampAction::StartAfresh: break;
  }
  // The held samples start the stream anew, and the sample going on from
  // them (none when a scan witnessed them) follows.
  jump_ = {newest_, held_.front().stamp.seconds()};
  const bool afresh = verdict.action == StampAction::StartAfresh;
  if (afresh) {
    pending_.clear();
  } else if (jump_.to - jump_.from > kMaxImuInterval &&
             tavrine_core::should_log("imu_gap_bridged")) {
    platform::log::warn(kTarget,
                        "No IMU samples from {:.6f} s to {:.6f} s: the pose is carried across "
                        "the gap at constant velocity",
                        jump_.from, jump_.to);
  }
  for (ImuMessage& m : held_) pending_.push_back(std::move(m));
  held_.clear();
  if (sample != nullptr) pending_.push_back(std::move(*sample));
  newest_ = pending_.back().stamp.seconds();
  standing_ = 0;
  restart_pace(newest_);
  return afresh ? Next::Jumped : Next::Bridged;
}

ImuGatherer::Next ImuGatherer::judge(ImuMessage& sample) {
  const double t = sample.stamp.seconds();
  if (newest_ == kUnknown) {
    newest_ = t;
    restart_pace(t);
    return Next::Sample;
  }
  return apply(judge_stamp(state_, classify(t)), &sample);
}

ImuGatherer::Next ImuGatherer::witness(double scan_end) {
  if (held_.empty()) return Next::Empty;
  const double s = held_.front().stamp.seconds();
  const double off = std::abs(scan_end - s);
  if (!(off <= kMaxImuStampStep && off < std::abs(scan_end - newest_))) return Next::Empty;
  StampEvent event = StampEvent::GoesOnBehind;
  if (s > newest_) {
    event = s - newest_ < kMaxScanLead ? StampEvent::GoesOnAhead : StampEvent::GoesOnFarAhead;
  }
  return apply(judge_stamp(state_, event), nullptr);
}

ImuGatherer::Next ImuGatherer::pull(ImuMessage& sample, bool wait, double scan_end) {
  for (;;) {
    ch::RecvStatus status = ch::RecvStatus::Empty;
    if (!wait) {
      status = queue_.try_recv(sample);
    } else if (!crowded_) {
      status = queue_.recv(sample);
    } else {
      // Once a wait was given up, the scans behind it go on at once while
      // the IMU stays silent and they crowd the intake.
      const bool at_once = given_up_ && crowded_();
      status = queue_.recv_for(sample, at_once ? std::chrono::milliseconds(0) : kCrowdedWait);
      if (status == ch::RecvStatus::TimedOut) {
        given_up_ = at_once || crowded_();
        if (given_up_) return Next::Empty;
        continue;
      }
      given_up_ = false;
    }
    if (status == ch::RecvStatus::Empty) return Next::Empty;
    if (status != ch::RecvStatus::Received) return Next::Closed;
    const Next verdict = judge(sample);
    if (verdict != Next::Empty) return verdict;
    // A sample held: the scan may tell at once what the next sample would.
    const Next told = witness(scan_end);
    if (told != Next::Empty) return told;
  }
}

ImuGatherer::Next ImuGatherer::next(ImuMessage& sample, bool wait, double scan_end) {
  if (!pending_.empty()) {
    sample = std::move(pending_.front());
    pending_.pop_front();
    return Next::Sample;
  }
  const Next got = pull(sample, wait, scan_end);
  if (got != Next::Bridged) return got;
  // pending_ was empty: it holds the samples after the gap alone.
  sample = std::move(pending_.front());
  pending_.pop_front();
  return Next::Sample;
}

Gathering ImuGatherer::gather(ImuSpan& span, std::vector<ImuMessage>& imu, const PieceSink& hand,
                              bool wait) {
  imu.clear();
  if (carried_) {
    const double t = carried_->stamp.seconds();
    // A sample past the whole span (a gap in the IMU while the LiDAR ran
    // on) stays for the span that reaches it: the span has no samples.
    if (t > span.end) return Gathering::Filled;
    if (span.start < t && t < span.end) imu.push_back(std::move(*carried_));
    carried_.reset();
  }
  // Waiting for a first sample makes the IMU clock known before anything is
  // judged; it goes back to the head of the line.
  if (!as_sync_ && pending_.empty() && newest_ == kUnknown) {
    ImuMessage first;
    const Next got = next(first, true);
    if (got == Next::Closed) return Gathering::Closed;
    if (got == Next::Sample) pending_.push_back(std::move(first));
  }
  return take(span, imu, hand, wait && !as_sync_, true);
}

Gathering ImuGatherer::advance(double& start, const PieceSink& hand) {
  if (carried_) {
    pending_.push_front(std::move(*carried_));
    carried_.reset();
  }
  // Everything queued is taken, so that the queue empties; the samples of
  // the last kMaxLidarLag stay held for the scan to come.
  const double clock = std::max(clock_->now(), newest_);
  ImuSpan span{start, clock - kMaxLidarLag, std::numeric_limits<double>::infinity()};
  std::vector<ImuMessage> held;
  const Gathering gathered = take(span, held, hand, false, false);
  if (carried_) {
    held.push_back(std::move(*carried_));
    carried_.reset();
  }
  give_back(held);
  start = span.start;
  return gathered;
}

Gathering ImuGatherer::keep_recent() {
  std::deque<ImuMessage> held;
  held.swap(pending_);
  if (carried_) {
    held.push_front(std::move(*carried_));
    carried_.reset();
  }
  for (;;) {
    ImuMessage sample;
    const Next got = next(sample, false);
    if (got == Next::Empty) break;
    if (got == Next::Closed) {
      pending_ = std::move(held);
      return Gathering::Closed;
    }
    // A jump leaves its samples in pending_: what came before it is gone.
    if (got == Next::Jumped) return Gathering::Restarted;
    if (got == Next::Stalled) continue;
    held.push_back(std::move(sample));
  }
  const double cut = clock_->now() - kMaxLidarLag;
  while (!held.empty() && held.front().stamp.seconds() < cut) held.pop_front();
  pending_ = std::move(held);
  return Gathering::Filled;
}

Gathering ImuGatherer::initialisation_window(double window, std::vector<ImuMessage>& batch,
                                             bool wait) {
  if (carried_) {
    pending_.push_front(std::move(*carried_));
    carried_.reset();
  }
  for (;;) {
    ImuMessage sample;
    const Next got = next(sample, wait);
    if (got == Next::Closed) return Gathering::Closed;
    if (got == Next::Empty) return Gathering::Incomplete;
    if (got == Next::Stalled) continue;
    if (got == Next::Jumped) {
      batch.clear();
      return Gathering::Restarted;
    }
    const double t = sample.stamp.seconds();
    if (!batch.empty() && t - batch.front().stamp.seconds() >= window) {
      pending_.push_front(std::move(sample));
      return Gathering::Filled;
    }
    if (window <= 0.0) {
      batch.push_back(sample);
      pending_.push_front(std::move(sample));
      return Gathering::Filled;
    }
    if (!batch.empty() && t < batch.front().stamp.seconds()) batch.clear();
    if (batch.size() == kMaxWindowSamples) batch.pop_back();
    batch.push_back(std::move(sample));
  }
}

Gathering ImuGatherer::settle_suspect(double scan_end, bool look) {
  if (witness(scan_end) == Next::Jumped) {
    carried_.reset();
    return Gathering::Restarted;
  }
  if (!look && held_.empty()) return Gathering::Filled;
  // Straight from the queue, behind the samples held: those came before
  // and say nothing of the clock after them.
  for (;;) {
    ImuMessage sample;
    const Next got = pull(sample, false, scan_end);
    if (got == Next::Empty) return Gathering::Filled;
    if (got == Next::Closed) return Gathering::Closed;
    if (got == Next::Jumped) {
      carried_.reset();
      return Gathering::Restarted;
    }
    if (got == Next::Sample) pending_.push_back(std::move(sample));
  }
}

void ImuGatherer::give_back(std::vector<ImuMessage>& samples) {
  pending_.insert(pending_.begin(), std::make_move_iterator(samples.begin()),
                  std::make_move_iterator(samples.end()));
  samples.clear();
}

Gathering ImuGatherer::take(ImuSpan& span, std::vector<ImuMessage>& imu, const PieceSink& hand,
                            bool wait, bool for_scan) {
  // What is held belongs to the clock before a jump.
  const auto restarted = [&] {
    imu.clear();
    carried_.reset();
    return Gathering::Restarted;
  };
  std::size_t early = 0;  // samples held from before span.hold_from
  for (;;) {
    if (for_scan && !reachable(span.end)) {
      give_back(imu);
      return Gathering::Unreachable;
    }
    ImuMessage sample;
    const Next got = next(sample, wait, for_scan ? span.end : kNoScanEnd);
    if (got == Next::Empty) break;  // not waiting: nothing more queued
    if (got == Next::Closed) return Gathering::Closed;
    if (got == Next::Jumped) return restarted();
    if (got == Next::Stalled) {
      if (!for_scan) continue;
      // What else the stopped clock sent goes too; the scan waits on only
      // when the clock has moved again behind it.
      ImuMessage more;
      Next then = next(more, false, span.end);
      while (then == Next::Stalled) then = next(more, false, span.end);
      if (then == Next::Closed) return Gathering::Closed;
      if (then == Next::Jumped) return restarted();
      if (then == Next::Sample) {
        pending_.push_front(std::move(more));
        continue;
      }
      return Gathering::Stalled;
    }
    const double t = sample.stamp.seconds();
    if (t > span.end) {
      carried_ = std::move(sample);
      break;
    }
    // Before the start the filter has moved on already; the first span has
    // no use for them either. Samples that only come in behind the span
    // (an IMU come again on a clock behind the scans) keep the scan waiting
    // only while the intake has room: once the clouds crowd it, the span
    // goes on with what is queued, as when no sample comes.
    if (t < span.start) {
      if (wait && crowded_ && crowded_()) wait = false;
      continue;
    }
    if (t < span.hold_from) ++early;
    imu.push_back(std::move(sample));
    if (early > kImuPieceSamples) {
      // The early samples come first once sorted (they mostly come in
      // order); the newest of them stays, so that what is left never runs
      // empty.
      if (!std::is_sorted(imu.begin(), imu.end(), [](const ImuMessage& a, const ImuMessage& b) {
            return a.stamp.seconds() < b.stamp.seconds();
          })) {
        sort_by_stamp(imu);
      }
      const auto cut = imu.begin() + static_cast<std::ptrdiff_t>(early - 1);
      std::vector<ImuMessage> piece(std::make_move_iterator(imu.begin()),
                                    std::make_move_iterator(cut));
      imu.erase(imu.begin(), cut);
      early = 1;
      if (!hand(piece)) return Gathering::Closed;
      span.start = piece.back().stamp.seconds();
    }
  }
  return Gathering::Filled;
}

}  // namespace brisel
