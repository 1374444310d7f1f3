#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "units.hpp"

namespace selvarin {
namespace {

struct UnitCase {
  std::string literal;
  bool is_time;
  double value;
};

// Catches wrong factors, prefixes taken for units (1mi, 1a, 1d), case folding,
// and values computed other than by one multiplication (3.0ft).
TEST(Units, ConvertsToMetresAndSeconds) {
  const std::vector<UnitCase> cases = {
      {"50cm", false, 0.5},
      {"100ms", true, 0.1},
      {"1.5ms", true, 1.5 * 0.001},
      {"-3m", false, -3.0},
      {"+2km", false, 2000.0},
      {"3.0ft", false, 0.9144000000000001},
      {"99999999999999999999m", false, 1e20},
      {"1Mm", false, 1e6},
      {"1mm", false, 0.001},
      {"1m", false, 1.0},
      {"1min", true, 60.0},
      {"1mi", false, 1609.344},
      {"1a", true, 31536000.0},
      {"1am", false, 1e-18},
      {"1as", true, 1e-18},
      {"1dam", false, 10.0},
      {"1das", true, 10.0},
      {"1h", true, 3600.0},
      {"1hs", true, 100.0},
      {"1hm", false, 100.0},
      {"1d", true, 86400.0},
      {"1ds", true, 0.1},
      {"1dm", false, 0.1},
      {"1ms", true, 0.001},
      {"1\u00B5m", false, 1e-6},
      {"1\u00B5", false, 1e-6},
      {"1\u00B5s", true, 1e-6},
      {"1\u00C5", false, 1e-10},
      {"1angstrom", false, 1e-10},
      {"1\u00E5ngstr\u00F6m", false, 1e-10},
      {"1l.y.", false, 9.46073e15},
      {"2years_tropical", true, 2 * 31556930.0},
      {"1bohr_radiuses", false, 5.29177210903e-11},
  };
  for (const UnitCase& c : cases) {
    const auto value = c.is_time ? time_unit_factor(c.literal) : length_unit_factor(c.literal);
    ASSERT_TRUE(value.has_value()) << c.literal;
    EXPECT_EQ(*value, c.value) << c.literal;
  }
  const auto negative_zero = length_unit_factor("-0m");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_TRUE(*negative_zero == 0.0 && std::signbit(*negative_zero));
}

// Catches the Greek mu read as a microinch: "μm" is the micrometre, like "µm"
// with the micro sign, while "μs" stays no unit at all.
TEST(Units, GreekMuMetreIsTheMicrometre) {
  EXPECT_EQ(length_unit_factor("1\u03BCm"), 1e-6);
  EXPECT_EQ(length_unit_factor("3\u03BCm"), length_unit_factor("3\u00B5m"));
  EXPECT_FALSE(time_unit_factor("1\u03BCs").has_value());
}

// Catches suffixes accepted that have no row, a table mix-up, and numbers
// with digits of other scripts slipping through the float parser.
TEST(Units, RejectsWhatHasNoRow) {
  for (const std::string literal : {"1angstroms", "1\u00E5ngstr\u00F6ms", "1\u0660m", "1kft",
                                    "1e3m", "1s", "1meter", "m", "5"}) {
    EXPECT_FALSE(length_unit_factor(literal).has_value()) << literal;
  }
  for (const std::string literal : {"1\u03BCs", "1m", "1mmin", "1ks_sidereal", "1MS"}) {
    EXPECT_FALSE(time_unit_factor(literal).has_value()) << literal;
  }
}

// Catches a split in the wrong place (signs, points and digits are never
// split points) and a split that accepts a missing number.
TEST(Units, SplitsAtTheFirstLetter) {
  const auto split = split_unit_suffix("-2.5km");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, -2.5);
  EXPECT_EQ(split->second, "km");
  const auto micro = split_unit_suffix("7\u00B5");
  ASSERT_TRUE(micro.has_value());
  EXPECT_EQ(micro->second, "\u00B5");
  EXPECT_FALSE(split_unit_suffix("12").has_value());
  EXPECT_FALSE(split_unit_suffix("km").has_value());
  EXPECT_FALSE(split_unit_suffix("+-1m").has_value());
}

// Catches out-of-range decimals turned into errors or garbage instead of
// infinity and zero, and shapes from_chars would take but the language not.
TEST(Units, DecimalTextEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string big(400, '9');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(parse_decimal(big + ".5"), inf);
  EXPECT_EQ(parse_decimal("-" + big), -inf);
  EXPECT_EQ(length_unit_factor(big + "km"), inf);
  const auto zero = parse_decimal(tiny);
  const auto negative_zero = parse_decimal("-" + tiny);
  ASSERT_TRUE(zero && negative_zero);
  EXPECT_TRUE(*zero == 0.0 && !std::signbit(*zero));
  EXPECT_TRUE(*negative_zero == 0.0 && std::signbit(*negative_zero));
  EXPECT_EQ(parse_decimal("+1.5"), 1.5);
  for (const std::string text : {"+-1", "1e5", "inf", "nan", "1.2.3", "", "-", ".", "0x10"}) {
    EXPECT_FALSE(parse_decimal(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace selvarin
