#include "tavrine_core/log_debouncer.hpp"

#include <atomic>
#include <cmath>
#include <limits>

namespace tavrine_core {
namespace {

constexpr std::uint64_t kDefaultDebounceNanos = 1'000'000'000;

std::atomic<std::uint64_t> debounce_nanos_value{kDefaultDebounceNanos};

// The clock of the process-wide table: the steady clock, unless a test
// drives it.
std::atomic<MonotonicNow> process_clock{&steady_now};

MonotonicTime process_now() noexcept { return process_clock.load(std::memory_order_relaxed)(); }

// The process-wide table, created on first use and never destroyed: the
// detached worker threads may still ask it while the process exits, after
// static destructors have run.
WarningDebouncer& warning_times_init() {
  static auto* const table = new WarningDebouncer(&process_now);
  return *table;
}

// now - then in nanoseconds, 0 when the clock reads earlier than `then`;
// computed in unsigned arithmetic so that no pair of readings overflows.
std::uint64_t nanos_since(MonotonicTime then, MonotonicTime now) noexcept {
  const auto from = then.time_since_epoch().count();
  const auto to = now.time_since_epoch().count();
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
}

// seconds × 10⁹ as whole nanoseconds, rounded to nearest when `round` is set
// and toward zero otherwise; negative values and NaN give 0, values of 2⁶⁴
// or more the largest value.
std::uint64_t nanos_of_seconds(double seconds, bool round) noexcept {
  const double nanos = seconds * 1e9;
  if (!(nanos > 0.0)) return 0;  // negative, zero or NaN
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (nanos >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  // Below 2⁶⁴ rounding stays below it: doubles that large are integers.
  return static_cast<std::uint64_t>(round ? std::round(nanos) : nanos);
}

}  // namespace

std::uint64_t saturating_nanos(double seconds) noexcept {
  return nanos_of_seconds(seconds, /*round=*/true);
}

bool WarningDebouncer::check(std::string_view key, double debounce_seconds) {
  const std::uint64_t hash = stable_hash(key);
  const std::uint64_t debounce = saturating_nanos(debounce_seconds);
  const std::lock_guard lock(mutex_);
  const MonotonicTime now = now_();
  const auto [entry, inserted] = warning_times_.try_emplace(hash, now);
  if (inserted) return true;
  // Elapsed time against the debounce, with no sum that could overflow.
  if (nanos_since(entry->second, now) <= debounce) return false;
  entry->second = now;
  return true;
}

void WarningDebouncer::clear() {
  const std::lock_guard lock(mutex_);
  warning_times_.clear();
}

bool debounce_check(std::string_view key, double debounce_seconds) {
  return warning_times_init().check(key, debounce_seconds);
}

bool should_log(std::string_view key) {
  return debounce_check(key, static_cast<double>(debounce_nanos()) / 1e9);
}

void set_debounce_clock_for_testing(MonotonicNow now) noexcept {
  process_clock.store(now, std::memory_order_relaxed);
}

void reset_debouncer_for_testing() {
  warning_times_init().clear();
  debounce_nanos_value.store(kDefaultDebounceNanos, std::memory_order_relaxed);
  set_debounce_clock_for_testing(&steady_now);
}

void set_debounce(double seconds) noexcept {
  debounce_nanos_value.store(nanos_of_seconds(seconds, /*round=*/false), std::memory_order_relaxed);
}

std::uint64_t debounce_nanos() noexcept {
  return debounce_nanos_value.load(std::memory_order_relaxed);
}

}  // namespace tavrine_core
