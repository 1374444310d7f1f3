#include "lib/imu_gathering.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace brisel {
namespace {

namespace ch = platform::channel;

constexpr double kUnknown = -std::numeric_limits<double>::infinity();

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
                         std::shared_ptr<const std::atomic<double>> clock)
    : queue_(queue), as_sync_(as_sync), clock_(std::move(clock)) {}

bool ImuGatherer::reachable(double t) const noexcept {
  double clock = taken_;
  if (clock_ != nullptr) clock = std::max(clock, clock_->load(std::memory_order_relaxed));
  // Also true for a NaN t: such a span ends at once, at its first sample.
  return clock == kUnknown || !(t - clock > kMaxScanLead);
}

ch::RecvStatus ImuGatherer::next(ImuMessage& sample, bool wait) {
  if (!pending_.empty()) {
    sample = std::move(pending_.front());
    pending_.pop_front();
    return ch::RecvStatus::Received;
  }
  const ch::RecvStatus status = wait ? queue_.recv(sample) : queue_.try_recv(sample);
  if (status == ch::RecvStatus::Received) taken_ = taken_clock_.add(sample.stamp.seconds());
  return status;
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
  if (!as_sync_ && pending_.empty() && taken_ == kUnknown) {
    ImuMessage first;
    if (next(first, true) != ch::RecvStatus::Received) return Gathering::Closed;
    pending_.push_back(std::move(first));
  }
  return take(span, imu, hand, !as_sync_);
}

Gathering ImuGatherer::advance(double& start, const PieceSink& hand) {
  if (carried_) {
    pending_.push_front(std::move(*carried_));
    carried_.reset();
  }
  double clock = taken_;
  if (clock_ != nullptr) clock = std::max(clock, clock_->load(std::memory_order_relaxed));
  // Everything queued up to the clock is taken, so that the queue empties;
  // the samples of the last kMaxLidarLag stay held for the scan to come.
  ImuSpan span{start, clock - kMaxLidarLag, clock};
  std::vector<ImuMessage> held;
  const Gathering gathered = take(span, held, hand, false);
  if (carried_) {
    held.push_back(std::move(*carried_));
    carried_.reset();
  }
  give_back(held);
  start = span.start;
  return gathered;
}

void ImuGatherer::give_back(std::vector<ImuMessage>& samples) {
  pending_.insert(pending_.begin(), std::make_move_iterator(samples.begin()),
                  std::make_move_iterator(samples.end()));
  samples.clear();
}

Gathering ImuGatherer::take(ImuSpan& span, std::vector<ImuMessage>& imu, const PieceSink& hand,
                            bool wait) {
  std::size_t early = 0;  // samples held from before span.hold_from
  for (;;) {
    if (!reachable(span.end)) {
      give_back(imu);
      return Gathering::Unreachable;
    }
    ImuMessage sample;
    const ch::RecvStatus status = next(sample, wait);
    if (status == ch::RecvStatus::Empty) break;  // not waiting: nothing more queued
    if (status != ch::RecvStatus::Received) return Gathering::Closed;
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
      // The early samples come first once sorted; the newest of them stays,
      // so that what is left never runs empty.
      sort_by_stamp(imu);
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
