#pragma once

// Named spans of wall time with per-name statistics. A set is a plain value:
// each thread updates its own, copies travel with every scan, and `merge`
// folds one set into another. The statistics stay in memory.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "tavrine_core/monotonic_clock.hpp"

namespace tavrine_core {

/// Statistics of one span name. Durations are whole nanoseconds; samples are
/// whole microseconds as 64-bit floats.
struct Evaluation {
  /// A new evaluation of `name`, running, with every statistic zero.
  explicit Evaluation(std::string name);

  std::string span_name;       ///< compared byte for byte, e.g. "ekf_correct/it"
  std::deque<double> samples;  ///< the most recent samples, at most 10 after a stop
  double window = 10.0;
  double average = 0.0;  ///< sum of the most recent (at most 10) samples / window
  std::chrono::nanoseconds accumulated{0};     ///< current run, or the last once stopped
  std::chrono::nanoseconds last_duration{0};   ///< last completed run
  std::chrono::nanoseconds max_duration{0};    ///< longest completed run but the first
  std::chrono::nanoseconds total_duration{0};  ///< sum of all completed runs
  std::uint64_t count = 0;                     ///< completed runs
  double mean = 0.0;                           ///< running mean of the samples (Welford)
  double m2 = 0.0;      ///< sum of squared deviations from the mean (Welford)
  bool running = true;  ///< between a start and the matching stop
};

/// Named timing spans, started and stopped by name. Between two events every
/// running span accumulates the wall time that passed, so nested spans each
/// receive the full time between their own start and stop.
///
/// Not synchronised: a set is updated by one thread at a time. A duration sum
/// that overflows (not reachable with a monotonic clock) throws
/// std::overflow_error "overflow when adding durations".
class TimingSet {
 public:
  /// An empty set on the steady clock.
  TimingSet();
  /// An empty set reading time from `now`.
  explicit TimingSet(MonotonicNow now);

  /// Starts (or restarts, from zero) the span `name`; appends a new
  /// evaluation when the name is new.
  void start(std::string_view name);

  /// Stops the span `name` and records its run; fails with "Evaluation not
  /// found" when the set holds no such name. Stopping a span that is not
  /// running records one more run of its last duration.
  platform::Status stop(std::string_view name);

  /// Folds `other` in: a running span of this set adds the other's
  /// accumulated time; a stopped one takes over the other's statistics; a
  /// name this set lacks is appended as a copy. Statistics are replaced, not
  /// added.
  void merge(const TimingSet& other);

  /// Every evaluation, in the order in which its name was first started or
  /// merged in.
  const std::vector<Evaluation>& evaluations() const noexcept { return evaluations_; }

  /// The first evaluation of `name`, or null.
  const Evaluation* find(std::string_view name) const noexcept;

 private:
  // Adds the time since the checkpoint to every running span.
  void advance();

  MonotonicNow now_;
  std::vector<Evaluation> evaluations_;
  MonotonicTime checkpoint_;
};

}  // namespace tavrine_core
