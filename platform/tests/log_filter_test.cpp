#include "log_filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log_record.hpp"

namespace platform::log {
namespace {

struct FilterCase {
  const char* filter;
  Level level;
  const char* target;
  bool admitted;
};

// Each row would catch a directive that is misparsed or applied to the wrong target.
TEST(LogFilter, DirectivesTable) {
  const FilterCase cases[] = {
      // Bare levels, any case; the last one counts; "off" silences.
      {"", Level::Error, "selvarin", true},
      {"", Level::Warn, "selvarin", false},
      {"warn", Level::Warn, "brisel", true},
      {"WARN", Level::Info, "brisel", false},
      {"Debug", Level::Debug, "tavrine_reg::iekf", true},
      {"TRACE", Level::Debug, "brisel", true},
      {"off", Level::Error, "brisel", false},
      {"debug,error", Level::Warn, "brisel", false},
      {"error,info", Level::Info, "brisel", true},
      // Directives cover their target and its "::" children, not name prefixes.
      {"error,tavrine_reg=debug", Level::Debug, "tavrine_reg::iekf", true},
      {"error,tavrine_reg=debug", Level::Debug, "tavrine_reg", true},
      {"error,tavrine_reg=debug", Level::Debug, "tavrine_regx", false},
      {"error,tavrine_reg=debug", Level::Warn, "brisel", false},
      {"error,tavrine_reg=debug", Level::Error, "brisel", true},
      {"orvik::localmap=info", Level::Info, "orvik", false},
      // The most specific directive decides, in whichever order written.
      {"info,tavrine_reg::iekf=off", Level::Error, "tavrine_reg::iekf", false},
      {"info,tavrine_reg::iekf=off", Level::Info, "tavrine_reg::imu", true},
      {"tavrine_reg::imu=debug,tavrine_reg=warn", Level::Debug, "tavrine_reg::imu", true},
      {"tavrine_reg=warn,tavrine_reg::imu=debug", Level::Debug, "tavrine_reg::iekf", false},
      // A later directive for the same target replaces an earlier one.
      {"brisel=info,brisel=error", Level::Warn, "brisel", false},
      {"brisel=error,brisel=info", Level::Info, "brisel", true},
      // Without a bare level, directives leave other targets silent.
      {"brisel=debug", Level::Error, "selvarin", false},
      {"brisel=debug", Level::Debug, "brisel", true},
      {"brisel", Level::Debug, "brisel", true},
      {"brisel", Level::Error, "selvarin", false},
      // Blanks, empty items and malformed items are skipped.
      {" selvarin = Warning , nonsense=loud", Level::Warn, "selvarin", true},
      {" selvarin = Warning , nonsense=loud", Level::Error, "nonsense", false},
      {",,warn,", Level::Warn, "selvarin", true},
      {"=debug,warn", Level::Debug, "selvarin", false},
      {"selvarin=debug=x,warn", Level::Info, "selvarin", false},
      {"nonsense=loud", Level::Error, "selvarin", true},
      // Targets are compared exactly.
      {"error,Selvarin=warn", Level::Warn, "selvarin", false},
  };
  for (const FilterCase& c : cases) {
    const Filter filter = Filter::parse(c.filter);
    EXPECT_EQ(filter.admits(c.level, c.target), c.admitted)
        << "filter '" << c.filter << "' level " << static_cast<int>(c.level) << " target "
        << c.target;
  }
}

// The unused-name check asks for the most verbose level admitted anywhere.
TEST(LogFilter, MaxLevelIsMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("").max_level(), Level::Error);
  EXPECT_EQ(Filter::parse("off").max_level(), Level::Off);
  EXPECT_EQ(Filter::parse("error,selvarin=info").max_level(), Level::Info);
  EXPECT_EQ(Filter::parse("warn,brisel=off").max_level(), Level::Warn);
  EXPECT_EQ(Filter::parse("brisel=off").max_level(), Level::Off);
}

// Records reach the installed sink only when admitted, and formatting is skipped otherwise.
TEST(LogFacade, SinkReceivesAdmittedRecords) {
  std::vector<std::string> seen;
  install_for_testing("warn", [&](Level, std::string_view target, std::string_view msg) {
    seen.push_back(std::string(target) + "|" + std::string(msg));
  });
  warn("selvarin", "Variable '{}' was never used.", "a.b");
  info("selvarin", "hidden {}", 1);
  log(Level::Off, "selvarin", "never {}", 1);
  EXPECT_EQ(seen, std::vector<std::string>{"selvarin|Variable 'a.b' was never used."});
  install_for_testing("off");
  EXPECT_EQ(max_level(), Level::Off);
  EXPECT_FALSE(enabled(Level::Error, "selvarin"));
}

// Would catch a record line that loses the brackets, the padding of the level
// or the reset after the colour.
TEST(LogRecord, LineLayout) {
  EXPECT_EQ(format_record(Level::Warn, "selvarin", "Variable 'a' was never used.", false,
                          "2026-01-02T03:04:05.006Z"),
            "[2026-01-02T03:04:05.006Z WARN  selvarin] Variable 'a' was never used.\n");
  EXPECT_EQ(format_record(Level::Error, "tavrine_reg::iekf", "x", true, "T"),
            "[T \x1b[31mERROR\x1b[0m tavrine_reg::iekf] x\n");
  using namespace std::chrono;
  EXPECT_EQ(record_time(system_clock::time_point(milliseconds(86'400'000 + 1'234))),
            "1970-01-02T00:00:01.234Z");
  EXPECT_EQ(record_time(system_clock::time_point(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

// Would catch the logger reading other variable names, reading them more
// than once, or writing records to standard error in another layout. Runs in
// a child process, since the logger is installed once per process.
TEST(LogFacadeDeathTest, InitReadsTheEnvironmentOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("TAVRINE_LOG", "error,brisel=Info", 1);
        ::setenv("TAVRINE_LOG_STYLE", "never", 1);
        const bool first = init();
        ::setenv("TAVRINE_LOG", "debug", 1);
        const bool again = init();
        info("brisel", "kept {}", 1);
        const bool right = first && !again && max_level() == Level::Info &&
                           enabled(Level::Info, "brisel") && !enabled(Level::Warn, "selvarin");
        std::exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z INFO  brisel\\] "
      "kept 1\n$");
}

}  // namespace
}  // namespace platform::log
