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

ImuGatherer::Next ImuGatherer::judge(ImuMessage& sample) {
  const double t = sample.stamp.seconds();
  if (suspect_) {
    const double s = suspect_->stamp.seconds();
    if (std::abs(t - s) <= kMaxImuStampStep) {
      // Two samples agree on the new time: the clock jumped.
      jump_ = {newest_, s};
      newest_ = std::max(s, t);
      stalled_ = 0;
      pending_.clear();
      pending_.push_back(std::move(*suspect_));
      pending_.push_back(std::move(sample));
      suspect_.reset();
      return Next::Jumped;
    }
    if (tavrine_core::should_log("imu_stamp_out_of_line")) {
      platform::log::warn(kTarget,
                          "Dropping an IMU sample stamped {:.6f}: more than {} s from the "
                          "samples before and after it",
                          s, kMaxImuStampStep);
    }
    suspect_.reset();
  }
  if (newest_ == kUnknown) {
    newest_ = t;
    return Next::Sample;
  }
  if (!(std::abs(t - newest_) <= kMaxImuStampStep)) {
    suspect_ = std::move(sample);
    return Next::Empty;
  }
  if (t > newest_) {
    newest_ = t;
    stalled_ = 0;
    return Next::Sample;
  }
  if (++stalled_ <= kMaxStalledSamples) return Next::Sample;
  if (tavrine_core::should_log("imu_stamps_stalled")) {
    platform::log::warn(kTarget,
                        "Dropping IMU samples: their stamps stopped advancing at {:.6f} "
                        "({} samples in a row)",
                        newest_, stalled_);
  }
  return Next::Stalled;
}

bool ImuGatherer::confirmed_by(double scan_end) {
  if (!suspect_) return false;
  const double s = suspect_->stamp.seconds();
  const double off = std::abs(scan_end - s);
  if (!(off <= kMaxImuStampStep && off < std::abs(scan_end - newest_))) return false;
  jump_ = {newest_, s};
  newest_ = s;
  stalled_ = 0;
  pending_.clear();
  pending_.push_back(std::move(*suspect_));
  suspect_.reset();
  return true;
}

ImuGatherer::Next ImuGatherer::pull(ImuMessage& sample, bool wait, double scan_end) {
  for (;;) {
    const ch::RecvStatus status = wait ? queue_.recv(sample) : queue_.try_recv(sample);
    if (status == ch::RecvStatus::Empty) return Next::Empty;
    if (status != ch::RecvStatus::Received) return Next::Closed;
    const Next verdict = judge(sample);
    if (verdict != Next::Empty) return verdict;
    // A sample held: the scan may tell at once what the next sample would.
    if (confirmed_by(scan_end)) return Next::Jumped;
  }
}

ImuGatherer::Next ImuGatherer::next(ImuMessage& sample, bool wait, double scan_end) {
  if (!pending_.empty()) {
    sample = std::move(pending_.front());
    pending_.pop_front();
    return Next::Sample;
  }
  return pull(sample, wait, scan_end);
}

Gathering ImuGatherer::gather(ImuSpan& span, std::vector<ImuMessage>& imu, const PieceSink& hand) {
  imu.clear();
  if (carried_) {
    const double t = carried_->stamp.seconds();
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
  return take(span, imu, hand, !as_sync_, true);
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
  if (confirmed_by(scan_end)) {
    carried_.reset();
    return Gathering::Restarted;
  }
  if (!look && !suspect_) return Gathering::Filled;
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
      give_back(imu);
      return Gathering::Stalled;
    }
    const double t = sample.stamp.seconds();
    if (t > span.end) {
      carried_ = std::move(sample);
      break;
    }
    // Before the start the filter has moved on already; the first span has
    // no use for them either.
    if (t < span.start) continue;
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
