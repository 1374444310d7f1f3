#include <gtest/gtest.h>

#include "scope.hpp"
#include "selvarin/selvarin.hpp"
#include "statement_builders.hpp"

namespace selvarin {
namespace {

using namespace selvarin::testing;

using Names = std::vector<std::string>;

// A quiet table (root flag cleared) over already evaluated assignments.
ConfigScope table(std::vector<Assign> assignments) {
  ConfigScope scope = make_root_scope(std::move(assignments));
  scope.set_root(false);
  return scope;
}

std::optional<Rhs> get(ConfigScope& scope, std::string_view name) {
  auto result = scope.resolve(name);
  EXPECT_TRUE(result.ok()) << name;
  return result.ok() ? *result : std::nullopt;
}

// Would catch a lookup that takes the first assignment, misses view
// prefixes, or records the relative instead of the qualified name.
TEST(Scope, ResolveInTableAndViews) {
  ConfigScope root = table({
      assign({"registration.map.resolution"}, {integer(1)}),
      assign({"registration.max_iter"}, {integer(4)}),
      assign({"registration.max_iter"}, {integer(5)}),
      assign({"registration"}, {integer(9)}),
      assign({"imu.calibration.gyroscope"}, {word("yes")}),
  });
  EXPECT_EQ(get(root, "registration.max_iter"), integer(5));

  ConfigScope reg = root.scoped({"registration"});
  EXPECT_FALSE(reg.root());
  EXPECT_EQ(get(reg, "map.resolution"), integer(1));
  EXPECT_EQ(get(reg, "max_iter"), integer(5));
  ConfigScope map = reg.scoped({"map"});
  EXPECT_EQ(get(map, "resolution"), integer(1));
  // The assignment to the namespace itself is not part of its view.
  EXPECT_EQ(get(reg, ""), std::nullopt);

  ConfigScope calibration = root.scoped({"imu"}).scoped({"calibration"});
  EXPECT_EQ(get(calibration, "gyroscope"), word("yes"));

  ConfigScope nothing = root.scoped({"wheel"});
  EXPECT_EQ(get(nothing, "covariance"), std::nullopt);

  const auto [defined, used] = root.defined_and_used_names();
  EXPECT_EQ(defined, (Names{"imu.calibration.gyroscope", "registration",
                            "registration.map.resolution", "registration.max_iter"}));
  EXPECT_EQ(used,
            (Names{"imu.calibration.gyroscope", "registration.", "registration.map.resolution",
                   "registration.max_iter", "wheel.covariance"}));
  // Every scope of a table reports the same, shared record.
  EXPECT_EQ(nothing.defined_and_used_names(), root.defined_and_used_names());
}

// Would catch a view that pairs kept targets with the wrong values.
TEST(Scope, MultiTargetAssignmentsInViews) {
  ConfigScope root = table({
      assign({"imu.gravity", "registration.max_iter"}, {integer(981), integer(5)}),
      assign({"a.x", "b.y", "a.z"}, {integer(1), integer(2), integer(3)}),
      assign({"c.p", "c.q"}, {integer(7)}),
  });
  ConfigScope reg = root.scoped({"registration"});
  ConfigScope imu = root.scoped({"imu"});
  ConfigScope a = root.scoped({"a"});
  ConfigScope c = root.scoped({"c"});
  EXPECT_EQ(get(reg, "max_iter"), integer(5));
  EXPECT_EQ(get(imu, "gravity"), integer(981));
  EXPECT_EQ(get(a, "x"), integer(1));
  EXPECT_EQ(get(a, "z"), integer(3));
  EXPECT_EQ(get(c, "p"), integer(7));
  EXPECT_EQ(get(c, "q"), integer(7));
}

// Would catch underscore names matched without their kind, and byte-wise
// order broken ("." before "_", upper case before lower case).
TEST(Scope, UnderscoreNamesAndOrder) {
  ConfigScope root = table({
      assign({"a._x"}, {integer(1)}),
      assign({"a.b"}, {integer(2)}),
      assign({"B"}, {integer(3)}),
      assign({"a_b"}, {integer(4)}),
  });
  EXPECT_EQ(get(root, "a._x"), integer(1));
  EXPECT_EQ(get(root, "a.x"), std::nullopt);
  ConfigScope a = root.scoped({"a"});
  EXPECT_EQ(get(a, "_x"), integer(1));
  EXPECT_EQ(root.defined_and_used_names().first, (Names{"B", "a._x", "a.b", "a_b"}));
  EXPECT_EQ(root.defined_and_used_names().second, (Names{"a._x", "a.x"}));
}

// Would catch a resolve that hands out a reference into the table, or a
// mark_used that reads or fails.
TEST(Scope, ResultsAreCopiesAndMarkUsedOnlyRecords) {
  ConfigScope root = table({assign({"t"}, {array({integer(1)})})});
  std::optional<Rhs> value = get(root, "t");
  std::get<Array>(value->value).items.push_back(integer(2));
  EXPECT_EQ(get(root, "t"), array({integer(1)}));

  ConfigScope view = root.scoped({"imu"});
  view.mark_used("calibration.gyroscope");
  EXPECT_EQ(root.defined_and_used_names().second, (Names{"imu.calibration.gyroscope", "t"}));
}

// Would catch a move that leaves two owners of one root flag or loses it.
TEST(Scope, RootFlagFollowsTheScope) {
  ConfigScope root = make_root_scope({assign({"a"}, {integer(1)})});
  EXPECT_TRUE(root.root());
  ConfigScope moved(std::move(root));
  EXPECT_TRUE(moved.root());
  moved.set_root(false);
  EXPECT_FALSE(moved.root());
}

}  // namespace
}  // namespace selvarin
