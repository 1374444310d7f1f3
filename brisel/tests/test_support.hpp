#pragma once

// Shared helpers of the preprocessing tests: a log capture that outlives the
// detached worker threads, and message builders.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "brisel/messages.hpp"
#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace brisel::testing {

struct LogRecord {
  platform::log::Level level;
  std::string target;
  std::string message;
};

/// Records every admitted log line. Created once per process and never
/// destroyed, because detached worker threads may log after a test ends.
class LogCapture {
 public:
  /// Called at the start of a test: an empty capture installed as the sink
  /// (an earlier test may have installed another one) and the debouncer as
  /// a fresh process has it, so that the warnings a test expects are not
  /// held back by keys that earlier tests let through.
  static LogCapture& install() {
    static LogCapture* const capture = new LogCapture();
    capture->clear();
    platform::log::install_for_testing(
        "warn", [c = capture](platform::log::Level level, std::string_view target,
                              std::string_view message) {
          const std::lock_guard lock(c->mutex_);
          c->records_.push_back({level, std::string(target), std::string(message)});
        });
    tavrine_core::reset_debouncer_for_testing();
    return *capture;
  }

  void clear() {
    const std::lock_guard lock(mutex_);
    records_.clear();
  }

  std::vector<LogRecord> records() const {
    const std::lock_guard lock(mutex_);
    return records_;
  }

  /// How many records carry exactly `message`.
  std::size_t count(const std::string& message) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(records_.begin(), records_.end(),
                      [&](const LogRecord& r) { return r.message == message; }));
  }

  /// Every message, in order.
  std::vector<std::string> messages() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const LogRecord& r : records_) out.push_back(r.message);
    return out;
  }

 private:
  LogCapture() = default;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

inline Stamp stamp_at(double seconds) {
  Stamp s;
  s.sec = static_cast<std::int32_t>(seconds);
  s.nanosec = static_cast<std::uint32_t>((seconds - s.sec) * 1e9 + 0.5);
  return s;
}

inline ImuMessage imu_at(double seconds, std::array<double, 3> gyro = {0, 0, 0},
                         std::array<double, 3> acc = {0, 0, 9.81}) {
  ImuMessage m;
  m.stamp = stamp_at(seconds);
  m.angular_velocity = gyro;
  m.linear_acceleration = acc;
  return m;
}

inline OdomMessage odom_at(double seconds, double vx = 1.0) {
  OdomMessage m;
  m.stamp = stamp_at(seconds);
  m.twist_linear = {vx, 0, 0};
  return m;
}

}  // namespace brisel::testing
