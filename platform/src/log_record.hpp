#pragma once

// The text of one log record on standard error.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/log.hpp"

namespace platform::log {

/// UTC wall-clock time with milliseconds, e.g. "2026-12-16T12:00:00.123Z".
std::string record_time(std::chrono::system_clock::time_point now);

/// "[time LEVEL target] message\n", the level padded to five characters and,
/// with `colour`, wrapped in its terminal colour.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          bool colour, std::string_view time);

}  // namespace platform::log
