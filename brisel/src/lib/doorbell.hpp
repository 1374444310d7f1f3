#pragma once

// Wakes a worker that sleeps while nothing comes: the threads that hand it
// work ring after each hand-over, and the worker sleeps until a ring later
// than the last it saw.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace brisel {

class Doorbell {
 public:
  /// Wakes every sleeper. Called after the work is handed over (queued),
  /// so that a sleeper woken by it finds the work.
  void ring() noexcept {
    {
      const std::lock_guard lock(mutex_);
      ++rings_;
    }
    rung_.notify_all();
  }

  /// Rings so far: read before looking for work, and passed to sleep.
  std::uint64_t rings() const noexcept {
    const std::lock_guard lock(mutex_);
    return rings_;
  }

  /// Returns once the bell has rung more than `seen` times in all: at once
  /// when it has already.
  void sleep(std::uint64_t seen) noexcept {
    std::unique_lock lock(mutex_);
    ++sleepers_;
    rung_.wait(lock, [&] { return rings_ != seen; });
    --sleepers_;
  }

  /// Threads asleep on it now.
  std::size_t sleepers() const noexcept {
    const std::lock_guard lock(mutex_);
    return sleepers_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable rung_;
  std::uint64_t rings_ = 0;
  std::size_t sleepers_ = 0;
};

}  // namespace brisel
