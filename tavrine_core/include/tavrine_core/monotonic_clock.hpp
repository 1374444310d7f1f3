#pragma once

#include <chrono>

namespace tavrine_core {

/// A reading of the monotonic clock.
using MonotonicTime = std::chrono::steady_clock::time_point;

/// Reads the monotonic clock. Timing sets and the warning debouncer take one
/// so that tests can drive time.
using MonotonicNow = MonotonicTime (*)() noexcept;

/// The steady clock of the process.
inline MonotonicTime steady_now() noexcept { return std::chrono::steady_clock::now(); }

}  // namespace tavrine_core
