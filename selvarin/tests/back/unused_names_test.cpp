#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "scope.hpp"
#include "statement_builders.hpp"

namespace selvarin {
namespace {

using namespace selvarin::testing;
namespace log = platform::log;

using Records = std::vector<std::string>;

// Captures the records of the logging facade as "LEVEL target: message"; the
// facade is silenced again afterwards, since the sink refers to this fixture.
class UnusedNames : public ::testing::Test {
 protected:
  void capture(std::string_view filter) {
    log::install_for_testing(
        filter, [this](log::Level level, std::string_view target, std::string_view message) {
          records.push_back(std::string(level == log::Level::Warn ? "WARN " : "OTHER ") +
                            std::string(target) + ": " + std::string(message));
        });
  }
  void SetUp() override { capture("warn"); }
  void TearDown() override { log::install_for_testing("off"); }

  Records records;
};

// Would catch names reported in hash order, twice, or with the relative name.
TEST_F(UnusedNames, ReportsUnreadNamesSortedOnce) {
  {
    ConfigScope root = make_root_scope({
        assign({"registration.max_iter"}, {integer(4)}),
        assign({"b"}, {integer(1)}),
        assign({"a.z"}, {integer(1)}),
        assign({"registration.max_iter"}, {integer(5)}),
        assign({"a._p"}, {integer(1)}),
        assign({"imu.calibration.gyroscope"}, {integer(1)}),
        assign({"a.y"}, {integer(1)}),
    });
    ConfigScope reg = root.scoped({"registration"});
    ASSERT_TRUE(reg.resolve("max_iter").ok());
    root.scoped({"imu"}).mark_used("calibration.gyroscope");
    root.mark_used("a.p");  // not the underscore name
    root.mark_used("undefined.key");
  }
  EXPECT_EQ(records, (Records{"WARN selvarin: Variable 'a._p' was never used.",
                              "WARN selvarin: Variable 'a.y' was never used.",
                              "WARN selvarin: Variable 'a.z' was never used.",
                              "WARN selvarin: Variable 'b' was never used."}));
}

// Would catch the empty-table message missing, repeated, or emitted after a query.
TEST_F(UnusedNames, EmptyTable) {
  { ConfigScope untouched = make_root_scope({}); }
  EXPECT_EQ(records, (Records{"WARN selvarin: File was parsed but never used."}));
  records.clear();
  {
    ConfigScope asked = make_root_scope({});
    ASSERT_TRUE(asked.resolve("anything").ok());
  }
  EXPECT_TRUE(records.empty());
}

// Would catch warnings from views, silenced tables, fully read tables, or
// while the facade admits only errors.
TEST_F(UnusedNames, SilentCases) {
  {
    ConfigScope all_read = make_root_scope({assign({"a", "b"}, {integer(1)})});
    ConfigScope view = all_read.scoped({"x"});
    ASSERT_TRUE(all_read.resolve("a").ok());
    all_read.mark_used("b");
  }
  {
    ConfigScope silenced = make_root_scope({assign({"a"}, {integer(1)})});
    silenced.set_root(false);
  }
  capture("error");
  { ConfigScope unread = make_root_scope({assign({"a"}, {integer(1)})}); }
  { ConfigScope empty = make_root_scope({}); }
  EXPECT_TRUE(records.empty());
}

// Would catch a filter that lets the records through for other targets only.
TEST_F(UnusedNames, TargetFilterDecides) {
  capture("error,selvarin=warn");
  { ConfigScope unread = make_root_scope({assign({"a"}, {integer(1)})}); }
  capture("warn,selvarin=error");
  { ConfigScope unread = make_root_scope({assign({"b"}, {integer(1)})}); }
  EXPECT_EQ(records, (Records{"WARN selvarin: Variable 'a' was never used."}));
}

// Would catch a scope replaced by assignment without its own check.
TEST_F(UnusedNames, ReplacedScopeIsReported) {
  ConfigScope scope = make_root_scope({assign({"old"}, {integer(1)})});
  scope = make_root_scope({assign({"new"}, {integer(1)})});
  EXPECT_EQ(records, (Records{"WARN selvarin: Variable 'old' was never used."}));
  scope.set_root(false);
}

}  // namespace
}  // namespace selvarin
