// The one place where the process-wide worker pool is set up.

#include "platform/parallel.hpp"

#include <fmt/format.h>
#include <tbb/global_control.h>

#include <atomic>
#include <mutex>

namespace platform::parallel {
namespace {

// Set once under `setup_mutex`, read without it afterwards.
std::atomic<bool> size_fixed{false};
std::mutex setup_mutex;

}  // namespace

Status set_num_threads(std::size_t threads) {
  std::lock_guard lock(setup_mutex);
  if (size_fixed.load(std::memory_order_acquire)) {
    return Error(fmt::format("the worker pool already exists with {} threads", num_threads()));
  }
  if (threads != 0) {
    try {
      // Never destroyed: the limit holds for the life of the process.
      static const auto* limit =
          new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
      static_cast<void>(limit);
    } catch (const std::exception& e) {
      return Error(fmt::format("cannot size the worker pool: {}", e.what()));
    }
  }
  size_fixed.store(true, std::memory_order_release);
  return {};
}

std::size_t num_threads() noexcept {
  return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

namespace detail {

void touch_pool() noexcept {
  if (size_fixed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(setup_mutex);
  size_fixed.store(true, std::memory_order_release);
}

}  // namespace detail
}  // namespace platform::parallel
