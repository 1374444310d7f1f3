#include "selvarin/value.hpp"

#include <gtest/gtest.h>

namespace selvarin {
namespace {

// Each row would catch a name rule that looks at the wrong segment or strips too much.
TEST(VarName, ParseAndDisplayTable) {
  struct Case {
    const char* dotted;
    VarKind kind;
    const char* name;
    std::vector<std::string> ns;
    const char* shown;
  };
  const Case cases[] = {
      {"_x", VarKind::Predef, "x", {}, "_x"},
      {"a._x", VarKind::Predef, "x", {"a"}, "a._x"},
      {"_a.x", VarKind::User, "x", {"_a"}, "_a.x"},
      {"__x", VarKind::Predef, "_x", {}, "__x"},
      {"_", VarKind::Predef, "", {}, "_"},
      {"a.b.c", VarKind::User, "c", {"a", "b"}, "a.b.c"},
      {"", VarKind::User, "", {}, ""},
      {"a..b", VarKind::User, "b", {"a", ""}, "a..b"},
      {".x", VarKind::User, "x", {""}, "x"},
      {"a.", VarKind::User, "", {"a"}, "a."},
  };
  for (const Case& c : cases) {
    const VarName v = parse_var_path(c.dotted);
    EXPECT_EQ(v.kind, c.kind) << c.dotted;
    EXPECT_EQ(v.name, c.name) << c.dotted;
    EXPECT_EQ(v.namespace_, c.ns) << c.dotted;
    EXPECT_EQ(var_display(v), c.shown) << c.dotted;
  }
}

// Equal names must hash alike; the kind and the namespace depth must distinguish names.
TEST(VarName, EqualityAndHash) {
  const VarName user = parse_var_path("a.x");
  const VarName predef = parse_var_path("a._x");
  EXPECT_NE(user, predef);
  EXPECT_NE(parse_var_path("b.x"), parse_var_path("a.b.x"));
  EXPECT_EQ(VarNameHash{}(user), VarNameHash{}(parse_var_path("a.x")));
}

// Integer 5 and float 5.0 are different values to the settings loader.
TEST(Scalar, IntegerAndFloatDiffer) {
  EXPECT_NE(Scalar(Number::make_integer(5)), Scalar(Number::make_float(5.0)));
  EXPECT_EQ(Rhs{Scalar(std::string("Warn"))}, Rhs{Scalar(std::string("Warn"))});
}

}  // namespace
}  // namespace selvarin
