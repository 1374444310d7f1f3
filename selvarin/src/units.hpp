#pragma once

// Unit literals: numbers written with a unit suffix (50cm, 100ms), converted
// to metres or seconds, and the decimal-text-to-double conversion that plain
// floats share with them.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "selvarin/value.hpp"

namespace selvarin {

/// Decimal text to the nearest double: an optional "+" or "-", ASCII digits
/// with at most one "." and at least one digit, nothing else. A value beyond
/// the double range gives an infinity of the text's sign, a value too small
/// for the smallest subnormal gives a zero of that sign. nullopt when the text
/// has another shape (for instance a digit of another script).
std::optional<double> parse_decimal(std::string_view text) noexcept;

/// Splits a unit literal at its first letter (ASCII, Alphabetic or the micro
/// sign): the number before it as a double and the suffix from it to the end.
/// nullopt when there is no letter, it comes first, or the number does not
/// parse.
std::optional<std::pair<double, std::string_view>> split_unit_suffix(
    std::string_view literal) noexcept;

/// The value in seconds of a time literal (sign, number, suffix), computed as
/// one multiplication of the number by the suffix's factor; nullopt when the
/// literal does not split or its suffix is not a time suffix.
std::optional<double> time_unit_factor(std::string_view literal) noexcept;

/// The value in metres of a length literal; as time_unit_factor.
std::optional<double> length_unit_factor(std::string_view literal) noexcept;

/// The longest unit suffix that `text` begins with, as its byte length and its
/// dimension, compared byte for byte. This includes "angstroms" and
/// "ångströms", which are length suffixes without a factor. nullopt when no
/// suffix is complete at the start of `text`.
struct SuffixMatch {
  std::size_t length = 0;
  UnitKind kind = UnitKind::Length;
};
std::optional<SuffixMatch> match_unit_suffix(std::string_view text) noexcept;

}  // namespace selvarin
