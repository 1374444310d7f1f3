#include "log_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"", Level::Error, "selvarin", true},
      {"", Level::Warn, "selvarin", false},
      {"warn", Level::Warn, "brisel", true},
      {"WARN", Level::Info, "brisel", false},
      {"Debug", Level::Debug, "tavrine_reg::iekf", true},
      {"off", Level::Error, "brisel", false},
      {"error,tavrine_reg=debug", Level::Debug, "tavrine_reg::iekf", true},
      {"error,tavrine_reg=debug", Level::Debug, "tavrine_regx", false},
      {"error,tavrine_reg=debug", Level::Warn, "brisel", false},
      {"info,tavrine_reg::iekf=off", Level::Error, "tavrine_reg::iekf", false},
      {"info,tavrine_reg::iekf=off", Level::Info, "tavrine_reg::imu", true},
      {"tavrine_reg=warn,tavrine_reg::imu=debug", Level::Debug, "tavrine_reg::imu", true},
      {"tavrine_reg=warn,tavrine_reg::imu=debug", Level::Debug, "tavrine_reg::iekf", false},
      {" selvarin = Warning , nonsense=loud", Level::Warn, "selvarin", true},
      {"brisel", Level::Debug, "brisel", true},
      {"brisel=info,brisel=error", Level::Warn, "brisel", false},
  };
  for (const FilterCase& c : cases) {
    const Filter filter = Filter::parse(c.filter);
    EXPECT_EQ(filter.admits(c.level, c.target), c.admitted)
        << "filter '" << c.filter << "' target " << c.target;
  }
}

// The unused-name check asks for the most verbose level admitted anywhere.
TEST(LogFilter, MaxLevelIsMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("").max_level(), Level::Error);
  EXPECT_EQ(Filter::parse("off").max_level(), Level::Off);
  EXPECT_EQ(Filter::parse("error,selvarin=info").max_level(), Level::Info);
}

// Records reach the installed sink only when admitted, and formatting is skipped otherwise.
TEST(LogFacade, SinkReceivesAdmittedRecords) {
  std::vector<std::string> seen;
  install_for_testing("warn", [&](Level, std::string_view target, std::string_view msg) {
    seen.push_back(std::string(target) + "|" + std::string(msg));
  });
  warn("selvarin", "Variable '{}' was never used.", "a.b");
  info("selvarin", "hidden {}", 1);
  EXPECT_EQ(seen, std::vector<std::string>{"selvarin|Variable 'a.b' was never used."});
  install_for_testing("off");
  EXPECT_EQ(max_level(), Level::Off);
}

}  // namespace
}  // namespace platform::log
