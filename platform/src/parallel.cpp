// The one place where the process-wide worker pool is set up.

#include "platform/parallel.hpp"

#include <fmt/format.h>
#include <tbb/global_control.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace platform::parallel {
namespace {

// Set once under `setup_mutex`, read without it afterwards.
std::atomic<bool> size_fixed{false};
std::mutex setup_mutex;
// The size limit holds while this exists: until the process ends.
std::unique_ptr<tbb::global_control> size_limit;

}  // namespace

Status set_num_threads(std::size_t threads) {
  std::lock_guard lock(setup_mutex);
  if (size_fixed.load(std::memory_order_acquire)) {
    return Error(fmt::format("the worker pool already exists with {} threads", num_threads()));
  }
  if (threads != 0) {
    try {
      size_limit = std::make_unique<tbb::global_control>(
          tbb::global_control::max_allowed_parallelism, threads);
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
