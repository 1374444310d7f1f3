#pragma once

// Converters from a configuration value to a setting of one kind. Each takes
// the value and the key's name relative to its namespace (the name that the
// messages quote), checks the value's kind and returns the converted setting
// or the first failure.

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "selvarin/value.hpp"

namespace tavrine_core {

/// "Pattern mismatch for '{name}'. Expected pattern for type `{type_word}`."
platform::Error mismatch(std::string_view name, std::string_view type_word);

/// "Expected a finite value for '{name}'": an infinite float setting (a
/// literal beyond the double range, or beyond the float range once narrowed)
/// would later spread NaN through the engine's state.
platform::Error not_finite(std::string_view name);

/// Narrows to single precision, rounding to nearest; beyond the float range
/// the result is an infinity of the value's sign (as IEEE conversion gives,
/// spelled out so that no out-of-range conversion is ever evaluated).
float narrow_to_float(double value);

/// A floating literal; finite. `type_word` is float64 or float32.
platform::Result<double> to_float(const selvarin::Rhs& value, std::string_view name,
                                  std::string_view type_word = "float64");
/// A floating literal narrowed to single precision; finite after narrowing.
platform::Result<float> to_float32(const selvarin::Rhs& value, std::string_view name);
/// A length in metres; finite.
platform::Result<double> to_length(const selvarin::Rhs& value, std::string_view name,
                                   std::string_view type_word = "float64");
/// A time in seconds; finite.
platform::Result<double> to_time(const selvarin::Rhs& value, std::string_view name);
/// A non-negative integer literal.
platform::Result<std::uint64_t> to_count(const selvarin::Rhs& value, std::string_view name);
/// An integer literal from 0 to 4294967295 (messages name `int32`).
platform::Result<std::uint32_t> to_count32(const selvarin::Rhs& value, std::string_view name);
/// true or false.
platform::Result<bool> to_flag(const selvarin::Rhs& value, std::string_view name);
/// A string or a path; `type_word` is string or optional string.
platform::Result<std::string> to_text(const selvarin::Rhs& value, std::string_view name,
                                      std::string_view type_word = "string");
/// A string only (paths rejected); the text for a word parser.
platform::Result<std::string> to_word(const selvarin::Rhs& value, std::string_view name,
                                      std::string_view type_word);
/// An array whose first three elements are lengths; finite.
platform::Result<Eigen::Vector3d> to_vector3_lengths(const selvarin::Rhs& value,
                                                     std::string_view name);
/// Three rows of three floating literals; finite.
platform::Result<Eigen::Matrix3d> to_matrix3(const selvarin::Rhs& value, std::string_view name);
/// An array whose first two elements are floating literals; finite after narrowing.
platform::Result<Eigen::Vector2f> to_vector2(const selvarin::Rhs& value, std::string_view name);
/// An array of [x, y] vertices of lengths; unset when empty; finite after narrowing.
platform::Result<std::optional<std::vector<Eigen::Vector2f>>> to_polygon(const selvarin::Rhs& value,
                                                                         std::string_view name);

/// Bounds of a range setting, (lower, upper).
using Bounds = std::pair<float, float>;

/// A range of lengths or `..`; open ends take the defaults; narrowed.
platform::Result<Bounds> to_length_range(const selvarin::Rhs& value, std::string_view name,
                                         double lower_default, double upper_default);
/// A range of plain numbers in degrees or `..`; radians, (from, to).
platform::Result<Bounds> to_angle_range(const selvarin::Rhs& value, std::string_view name);
/// A range of floating literals or `..`; open ends are infinite.
platform::Result<Bounds> to_float_range(const selvarin::Rhs& value, std::string_view name);
/// An integer literal or the word all (giving 0).
platform::Result<std::uint64_t> to_thread_count(const selvarin::Rhs& value);

/// True when the text is exactly "all" in any mix of ASCII letter case.
bool is_all(std::string_view text);

/// One bound of a length range: absent gives the default, a length its value;
/// anything else fails naming the range.
platform::Result<double> length_bound(const std::optional<selvarin::Scalar>& bound,
                                      double default_value, std::string_view name);

}  // namespace tavrine_core
