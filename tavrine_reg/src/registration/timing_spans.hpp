#pragma once

// A frame's timing set shared between the steps of one registration: every
// start and stop takes the lock only for that call.

#include <mutex>
#include <string_view>

#include "tavrine_core/timing.hpp"

namespace tavrine_reg {

class TimingSpans {
 public:
  explicit TimingSpans(tavrine_core::TimingSet& set) : set_(set) {}

  void start(std::string_view name) {
    const std::lock_guard lock(mutex_);
    set_.start(name);
  }
  /// Stops a span started before; a name never started is ignored.
  void stop(std::string_view name) {
    const std::lock_guard lock(mutex_);
    (void)set_.stop(name);
  }

 private:
  std::mutex mutex_;
  tavrine_core::TimingSet& set_;
};

}  // namespace tavrine_reg
