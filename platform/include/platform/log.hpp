#pragma once

// The engine's one logging facade. Every record has a level and a target (the
// module path that wrote it, e.g. "selvarin" or "tavrine_reg::iekf"). Records
// go to standard error as "[time LEVEL target] message".
//
// The filter comes from the TAVRINE_LOG environment variable, read once by
// init(): comma-separated items, each a bare level word ("warn", the default
// for all targets) or a directive "target=level" where a target also covers
// its "::" children ("tavrine_reg=debug" covers "tavrine_reg::iekf"); level
// words are case-insensitive; "off" silences. Without a bare level, targets
// that no directive covers get Error when there is no directive at all and
// nothing otherwise. TAVRINE_LOG_STYLE ("auto", "always", "never") controls
// colour. Until a logger is installed nothing is admitted.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::log {

/// Severity, ordered from quiet to verbose: a filter at level L admits every
/// record at L or a quieter level.
enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

/// The most verbose level that any directive of the installed filter admits;
/// `Level::Off` until init() has run.
Level max_level() noexcept;

/// True when a record of `level` for `target` would be written. Cheap: call it
/// before formatting anything.
bool enabled(Level level, std::string_view target) noexcept;

/// Installs the logger from the environment, once per process. Returns true
/// for the call that installed it, false for every later call.
bool init();

/// Writes one record if the filter admits it. Never throws.
void write(Level level, std::string_view target, std::string_view message) noexcept;

/// Where admitted records go; standard error when none is set.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

/// Test hooks: install a filter from text (as if read from TAVRINE_LOG) and
/// an optional sink that replaces standard error. Not for production code.
void install_for_testing(std::string_view filter, Sink sink = {});

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  try {
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // A record that cannot be formatted is lost, never an error of the caller.
  }
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace platform::log
