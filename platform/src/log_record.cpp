/*
 * Builds the text of a log line: a UTC timestamp with milliseconds, and the bracketed layout with
 * a padded, optionally coloured level.
 */
#include "log_record.hpp"

#include <fmt/format.h>

#include <ctime>

namespace platform::log {
namespace {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Off: break;
  }
  return "OFF  ";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

std::string record_time(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // The remainder of a negative count is negative: for -1 ms it is -1, which becomes 999.
  // Subtracting 999 ms then gives -1000 ms, the second 23:59:59 of the day before.
  const auto ms = ((since_epoch % 1000) + 1000) % 1000;  // before 1970 too
  const std::time_t seconds = system_clock::to_time_t(now - milliseconds(ms));
  std::tm utc{};
  // Fills the caller's own struct, unlike gmtime, whose shared buffer other threads could
  // overwrite.
  gmtime_r(&seconds, &utc);
  char text[32];
  // The buffer's contents are unspecified when strftime returns 0, so it is cut to an empty string
  // before formatting.
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc) == 0) text[0] = '\0';
  return fmt::format("{}.{:03}Z", text, ms);
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          bool colour, std::string_view time) {
  if (colour) {
    // The reset follows the level name directly, leaving target and message uncoloured.
    return fmt::format("[{} {}{}\x1b[0m {}] {}\n", time, level_colour(level), level_name(level),
                       target, message);
  }
  return fmt::format("[{} {} {}] {}\n", time, level_name(level), target, message);
}

}  // namespace platform::log
