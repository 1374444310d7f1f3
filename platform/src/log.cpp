/*
 * Decides whether a log record is shown and writes it. An install step publishes a complete,
 * immutable logger (filter, colour choice, optional sink) through one atomic pointer, which the
 * queries and the writer read without taking a lock. Until a logger is installed, the level is Off
 * and records are dropped. An admitted record goes to the sink if there is one, otherwise to
 * standard error as one formatted line.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log_filter.hpp"
#include "log_record.hpp"

namespace platform::log {
namespace {

enum class Style { Auto, Always, Never };

struct Logger {
  Filter filter;
  bool colour = false;
  // When empty, records go to standard error; `colour` matters only in that case.
  Sink sink;
};

// Installed loggers are kept for the life of the process: a record being
// written on another thread may still read the previous one. Only tests
// install more than one.
std::atomic<const Logger*> g_logger{nullptr};
std::mutex g_install_mutex;
std::deque<std::unique_ptr<Logger>>& installed_loggers() {
  // Allocated once and never destroyed, so code that logs during static destruction still finds
  // its logger.
  static auto* loggers = new std::deque<std::unique_ptr<Logger>>();
  return *loggers;
}
std::mutex g_write_mutex;

Style parse_style(const char* text) {
  if (text == nullptr) return Style::Auto;
  const std::string_view s(text);
  if (s == "always") return Style::Always;
  if (s == "never") return Style::Never;
  return Style::Auto;
}

void install(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(g_install_mutex);
  const Logger* current = logger.get();
  installed_loggers().push_back(std::move(logger));  // kept before it is published
  // Pairs with the acquire loads: a thread that sees the pointer also sees the filled-in filter,
  // colour and sink.
  g_logger.store(current, std::memory_order_release);
}

}  // namespace

Level max_level() noexcept {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger == nullptr ? Level::Off : logger->filter.max_level();
}

bool enabled(Level level, std::string_view target) noexcept {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && level != Level::Off && logger->filter.admits(level, target);
}

// Returns true only for the call that did the installation; later calls return false and do not
// read the environment again.
bool init() {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    auto logger = std::make_unique<Logger>();
    const char* filter = std::getenv("TAVRINE_LOG");
    // A string_view must not be built from a null pointer, so an unset variable becomes empty
    // text, which parses to the Error default.
    logger->filter = Filter::parse(filter == nullptr ? std::string_view() : filter);
    switch (parse_style(std::getenv("TAVRINE_LOG_STYLE"))) {
      case Style::Always: logger->colour = true; break;
      case Style::Never: logger->colour = false; break;
      case Style::Auto: logger->colour = isatty(STDERR_FILENO) == 1; break;
    }
    install(std::move(logger));
    installed = true;
  });
  return installed;
}

void install_for_testing(std::string_view filter, Sink sink) {
  auto logger = std::make_unique<Logger>();
  logger->filter = Filter::parse(filter);
  logger->sink = std::move(sink);
  install(std::move(logger));
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  // Filtering comes before the lock, so refused records never wait for a writer.
  if (logger == nullptr || level == Level::Off || !logger->filter.admits(level, target)) return;
  try {
    // Held during the sink call too: sinks run one at a time and must not write an admitted record
    // themselves.
    std::lock_guard lock(g_write_mutex);
    if (logger->sink) {
      logger->sink(level, target, message);
      return;
    }
    const std::string line = format_record(level, target, message, logger->colour,
                                           record_time(std::chrono::system_clock::now()));
    // The line goes out in one call under the lock, so lines from different threads do not mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Logging never throws into its caller.
  }
}

}  // namespace platform::log
