#pragma once

// The warning debouncer: a warning guarded by a key is let through at most
// once per debounce time. The table of keys and the debounce time are
// process-wide; the debounce time is one second until `set_debounce` is
// first called, and the latest call applies to every caller.

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "tavrine_core/monotonic_clock.hpp"

namespace tavrine_core {

/// SipHash-1-3 of `bytes` with both keys zero: a 64-bit hash that is the
/// same in every run and thread.
std::uint64_t stable_hash(std::string_view bytes) noexcept;

/// `seconds` × 10⁹ rounded to whole nanoseconds, saturated: negative values and NaN
/// give 0, values of 2⁶⁴ ns or more give the largest value.
std::uint64_t saturating_nanos(double seconds) noexcept;

/// A table from the hash of a key to the time at which the key was last let
/// through, guarded by a mutex held only for one lookup and store.
class WarningDebouncer {
 public:
  explicit WarningDebouncer(MonotonicNow now = &steady_now) : now_(now) {}

  /// True when `key` was not let through within the last `debounce_seconds`
  /// (compared in whole nanoseconds, saturated as `saturating_nanos`); the
  /// time of the answer is then stored. A false answer leaves the entry, so
  /// suppressed occurrences do not extend the quiet period.
  bool check(std::string_view key, double debounce_seconds);

  /// Forgets every key, as a new table would.
  void clear();

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, MonotonicTime> warning_times_;
  MonotonicNow now_;
};

/// The process-wide table's answer for `key` with the given debounce time.
bool debounce_check(std::string_view key, double debounce_seconds);

/// True when a warning with `key` should be logged now: `debounce_check`
/// with the process-wide debounce time.
bool should_log(std::string_view key);

/// Sets the process-wide debounce time: `seconds` × 10⁹ converted to whole
/// nanoseconds toward zero, saturated as `saturating_nanos`.
void set_debounce(double seconds) noexcept;

/// The process-wide debounce time in nanoseconds.
std::uint64_t debounce_nanos() noexcept;

/// Test facility, not for production paths: the clock the process-wide
/// table reads (steady_now until set).
void set_debounce_clock_for_testing(MonotonicNow now) noexcept;

/// Test facility, not for production paths: the process-wide state as a
/// fresh process has it (no key remembered, a debounce time of one second,
/// the steady clock), so that a test does not depend on what ran before it.
void reset_debouncer_for_testing();

}  // namespace tavrine_core
