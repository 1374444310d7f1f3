#include "platform/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log_filter.hpp"

namespace platform::log {
namespace {

enum class Style { Auto, Always, Never };

struct Logger {
  Filter filter;
  bool colour = false;
  Sink sink;
};

// Installed loggers are kept for the life of the process: a record being
// written on another thread may still read the previous one. Only tests
// install more than one.
std::atomic<const Logger*> g_logger{nullptr};
std::mutex g_install_mutex;
std::deque<std::unique_ptr<Logger>>& installed_loggers() {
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

// UTC wall-clock time with milliseconds, e.g. 2026-12-16T12:00:00.123Z.
std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", text, ms);
}

void install(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(g_install_mutex);
  g_logger.store(logger.get(), std::memory_order_release);
  installed_loggers().push_back(std::move(logger));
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

bool init() {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    auto logger = std::make_unique<Logger>();
    const char* filter = std::getenv("TAVRINE_LOG");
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
  if (logger == nullptr || level == Level::Off || !logger->filter.admits(level, target)) return;
  try {
    std::lock_guard lock(g_write_mutex);
    if (logger->sink) {
      logger->sink(level, target, message);
      return;
    }
    std::string line;
    if (logger->colour) {
      line = fmt::format("[{} {}{}\x1b[0m {}] {}\n", timestamp(), level_colour(level),
                         level_name(level), target, message);
    } else {
      line = fmt::format("[{} {} {}] {}\n", timestamp(), level_name(level), target, message);
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Logging never throws into its caller.
  }
}

}  // namespace platform::log
