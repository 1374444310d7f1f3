#include "lib/imu_gathering.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace brisel {
namespace {

namespace ch = platform::channel;

// Fewest samples from which the pace of the IMU is measured: fewer could be
// a burst with nearly equal stamps.
constexpr std::size_t kMinPaceSamples = 4;

// The samples read for one span: how many, the first and the latest time.
struct Pace {
  std::size_t count = 0;
  double first = 0.0;
  double latest = -std::numeric_limits<double>::infinity();

  void add(double t) {
    if (count == 0) first = t;
    latest = std::max(latest, t);
    ++count;
  }
  // Seconds per sample, 0 when not known yet.
  double period() const {
    if (count < kMinPaceSamples || !(latest > first)) return 0.0;
    return (latest - first) / static_cast<double>(count - 1);
  }
};

}  // namespace

ImuGatherer::ImuGatherer(ch::Receiver<ImuMessage>& queue, bool as_sync,
                         std::shared_ptr<const std::atomic<double>> clock)
    : queue_(queue), as_sync_(as_sync), clock_(std::move(clock)) {}

ch::RecvStatus ImuGatherer::next(ImuMessage& sample) {
  if (!pending_.empty()) {
    sample = std::move(pending_.front());
    pending_.pop_front();
    return ch::RecvStatus::Received;
  }
  return as_sync_ ? queue_.try_recv(sample) : queue_.recv(sample);
}

Gathering ImuGatherer::gather(ImuSpan& span, std::vector<ImuMessage>& imu, bool& restarted) {
  restarted = false;
  imu.clear();
  const std::optional<ImuMessage> carried_before = carried_;
  Pace pace;
  // Read for this span, in arrival order: the samples in it, and while no
  // chain makes them useless, the earlier ones too (for a give-back).
  std::vector<ImuMessage> taken;
  taken.reserve(imu.capacity());
  bool keep_early = !span.chained;
  // The carried sample, when strictly inside the span, comes first.
  std::optional<ImuMessage> first;
  if (carried_) {
    const double t = carried_->stamp.seconds();
    if (span.start < t && t < span.end) {
      pace.add(t);
      first = std::move(carried_);
    }
    carried_.reset();
  }
  std::size_t in_span = first ? 1 : 0;

  // Samples the span needs in all: those held, and those still to come
  // until its end at the pace seen (in this span, else the last one filled).
  const auto needed = [&] {
    const double period = pace.period() > 0.0 ? pace.period() : period_;
    const double from = std::max(pace.latest, span.start);
    const double more = period > 0.0 && span.end > from ? (span.end - from) / period : 0.0;
    return static_cast<double>(in_span) + more;
  };
  constexpr auto kBound = static_cast<double>(kMaxSpanImuSamples);
  // Whether the IMU clock has reached time t, or will within the bound at
  // the pace seen. Without a clock, the latest sample read stands in.
  const auto reachable = [&](double t) {
    const double clock = clock_ != nullptr ? clock_->load(std::memory_order_relaxed) : pace.latest;
    if (clock >= t) return true;
    const double period = pace.period() > 0.0 ? pace.period() : period_;
    return period > 0.0 && (t - clock) / period <= kBound;
  };
  // At the bound: a scan whose own start the IMU clock reaches is real;
  // samples before its own start are dropped, and when the span still needs
  // too many, the chain is what is too long (the LiDAR fell silent): it
  // restarts at the scan's own start. False when the scan cannot be filled.
  const auto go_on = [&] {
    if (!reachable(span.own_start)) return false;
    keep_early = false;
    if (needed() > kBound) {
      if (!(span.start < span.own_start)) return false;
      span.start = span.own_start;
      restarted = true;
    }
    const auto before_start = [&](const ImuMessage& m) { return m.stamp.seconds() < span.start; };
    if (first && before_start(*first)) first.reset();
    std::erase_if(taken, before_start);
    in_span = taken.size() + (first ? 1 : 0);
    return true;
  };
  const auto give_back = [&] {
    carried_ = carried_before;  // a carried sample goes back to being carried
    pending_.insert(pending_.begin(), std::make_move_iterator(taken.begin()),
                    std::make_move_iterator(taken.end()));
    return Gathering::Unfillable;
  };

  std::size_t since_check = 0;
  for (;;) {
    ImuMessage sample;
    const ch::RecvStatus status = next(sample);
    if (status == ch::RecvStatus::Empty) {  // as_sync: nothing more queued
      if (in_span == 0 || needed() <= kBound) break;
      if (!go_on()) return give_back();
      continue;
    }
    if (status != ch::RecvStatus::Received) return Gathering::Closed;
    const double t = sample.stamp.seconds();
    ++since_check;
    if (t > span.end) {  // not paced: it may be a stamp far off
      carried_ = std::move(sample);
      break;
    }
    pace.add(t);
    if (t >= span.start) {
      taken.push_back(std::move(sample));
      ++in_span;
    } else if (keep_early) {
      taken.push_back(std::move(sample));
    }
    if (since_check >= kMaxSpanImuSamples || needed() > kBound) {
      if (!go_on()) return give_back();
      since_check = 0;
    }
  }

  if (first) imu.push_back(std::move(*first));
  for (ImuMessage& m : taken) {
    if (m.stamp.seconds() >= span.start) imu.push_back(std::move(m));
  }
  if (pace.period() > 0.0) period_ = pace.period();
  return Gathering::Filled;
}

}  // namespace brisel
