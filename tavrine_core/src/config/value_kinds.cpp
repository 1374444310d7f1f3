/*
 * Turns parsed configuration values into typed settings, or into an error that names the problem.
 * A value is a variant, so the small helpers peel it one layer at a time, from right-hand side to
 * scalar to number or united value, and report a wrong kind as null or unset rather than failing.
 * The public converters turn that into a message, then test ranges or finiteness before returning.
 * Range converters look for the full range first, then for a range with optional ends. Nothing is
 * shared between calls, so converters can run in any order.
 */
#include "config/value_kinds.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <variant>

namespace tavrine_core {
namespace {

using platform::Error;
using platform::Result;
using selvarin::Number;
using selvarin::NumberKind;
using selvarin::Rhs;
using selvarin::Scalar;
using selvarin::United;
using selvarin::UnitKind;

// The pointer aims into the given value and is null for arrays, paths and ranges. It must not
// outlive that value.
const Scalar* scalar_of(const Rhs& value) { return std::get_if<Scalar>(&value.value); }

// Null passes straight through, so callers can chain this onto scalar_of and test once at the end.
const Number* number_of(const Scalar* scalar) {
  return scalar ? std::get_if<Number>(scalar) : nullptr;
}

// The value of a floating literal (a number written with a decimal point).
std::optional<double> float_literal(const Scalar* scalar) {
  const Number* number = number_of(scalar);
  if (number == nullptr || number->kind != NumberKind::Float) return std::nullopt;
  return number->floating;
}

// The literal's written form decides: 5 is accepted, while 5.0 has the Float kind and gives unset.
std::optional<std::int64_t> integer_literal(const Scalar* scalar) {
  const Number* number = number_of(scalar);
  if (number == nullptr || number->kind != NumberKind::Integer) return std::nullopt;
  return number->integer;
}

// The unit kind must agree as well as the type, so a time written where a length is wanted comes
// back unset. The number is handed on as stored, with no scaling and no finiteness check, which is
// left to the callers.
std::optional<double> united(const Scalar* scalar, UnitKind kind) {
  const United* u = scalar ? std::get_if<United>(scalar) : nullptr;
  if (u == nullptr || u->kind != kind) return std::nullopt;
  return u->value;
}

std::optional<double> length_of(const Rhs& value) {
  return united(scalar_of(value), UnitKind::Length);
}

// Any plain number, integer or floating, in single precision.
std::optional<float> plain_number(const Scalar& scalar) {
  const Number* number = std::get_if<Number>(&scalar);
  if (number == nullptr) return std::nullopt;
  // Each 64-bit integer lies within the float range, so this cast cannot overflow, but above 2^24
  // it may round: 16777217 becomes 16777216.
  if (number->kind == NumberKind::Integer) return static_cast<float>(number->integer);
  return narrow_to_float(number->floating);
}

Error out_of_range(std::string_view name, std::string_view type_name, std::int64_t value) {
  return Error(fmt::format("Failed to convert '{}' to type `{}`: {} is out of range", name,
                           type_name, value));
}

}  // namespace

Error not_finite(std::string_view name) {
  return Error(fmt::format("Expected a finite value for '{}'", name));
}

Error mismatch(std::string_view name, std::string_view type_word) {
  return Error(
      fmt::format("Pattern mismatch for '{}'. Expected pattern for type `{}`.", name, type_word));
}

// Example: 1e39 gives infinity, while 3.4028235e38, a hair above FLT_MAX but below the halfway
// point, gives FLT_MAX. Converters that need a finite setting must therefore test the result, not
// the input.
float narrow_to_float(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between FLT_MAX and the next power of two: from here on, rounding
  // to nearest gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  // NaN fails both comparisons below and would reach the cast, so it is settled first.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::abs(value) > kMax) {
    // The comparison includes equality because an exact tie rounds to the even neighbour, which
    // here is infinity.
    const float limit = std::abs(value) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::max();
    return value < 0.0 ? -limit : limit;
  }
  return static_cast<float>(value);
}

// An integer literal is a mismatch here: 5 is refused where 5.0 is accepted.
Result<double> to_float(const Rhs& value, std::string_view name, std::string_view type_word) {
  const std::optional<double> number = float_literal(scalar_of(value));
  if (!number) return mismatch(name, type_word);
  if (!std::isfinite(*number)) return not_finite(name);
  return *number;
}

Result<float> to_float32(const Rhs& value, std::string_view name) {
  const std::optional<double> number = float_literal(scalar_of(value));
  if (!number) return mismatch(name, "float32");
  const float narrowed = narrow_to_float(*number);
  // Tested after narrowing, because 1e39 is finite as a double but infinite as a float.
  if (!std::isfinite(narrowed)) return not_finite(name);
  return narrowed;
}

Result<double> to_length(const Rhs& value, std::string_view name, std::string_view type_word) {
  const std::optional<double> length = length_of(value);
  if (!length) return mismatch(name, type_word);
  if (!std::isfinite(*length)) return not_finite(name);
  return *length;
}

// A bare number fails like any other wrong kind, since the value must carry a time unit.
Result<double> to_time(const Rhs& value, std::string_view name) {
  const std::optional<double> time = united(scalar_of(value), UnitKind::Time);
  if (!time) return mismatch(name, "float64");
  if (!std::isfinite(*time)) return not_finite(name);
  return *time;
}

Result<std::uint64_t> to_count(const Rhs& value, std::string_view name) {
  const std::optional<std::int64_t> integer = integer_literal(scalar_of(value));
  if (!integer) return mismatch(name, "uint64");
  // Refusing negatives first keeps the cast below lossless; -1 would otherwise wrap to
  // 18446744073709551615.
  if (*integer < 0) return out_of_range(name, "uint64", *integer);
  return static_cast<std::uint64_t>(*integer);
}

Result<std::uint32_t> to_count32(const Rhs& value, std::string_view name) {
  const std::optional<std::int64_t> integer = integer_literal(scalar_of(value));
  if (!integer) return mismatch(name, "int32");
  // Both comparisons are done in signed 64 bits, as the unsigned 32-bit limit widens to fit. So
  // 4294967295 passes, and 4294967296 is refused instead of wrapping to 0.
  if (*integer < 0 || *integer > std::numeric_limits<std::uint32_t>::max()) {
    return out_of_range(name, "int32", *integer);
  }
  return static_cast<std::uint32_t>(*integer);
}

Result<bool> to_flag(const Rhs& value, std::string_view name) {
  const Scalar* scalar = scalar_of(value);
  const bool* flag = scalar ? std::get_if<bool>(scalar) : nullptr;
  if (flag == nullptr) return mismatch(name, "bool");
  return *flag;
}

Result<std::string> to_text(const Rhs& value, std::string_view name, std::string_view type_word) {
  // A path is an alternative of the value itself, not of its scalar, so to_word would refuse it.
  // Anything else goes there, which also supplies the mismatch error.
  if (const auto* path = std::get_if<selvarin::Path>(&value.value)) return path->text;
  return to_word(value, name, type_word);
}

Result<std::string> to_word(const Rhs& value, std::string_view name, std::string_view type_word) {
  const Scalar* scalar = scalar_of(value);
  const std::string* text = scalar ? std::get_if<std::string>(scalar) : nullptr;
  if (text == nullptr) return mismatch(name, type_word);
  return *text;
}

Result<Eigen::Vector3d> to_vector3_lengths(const Rhs& value, std::string_view name) {
  const auto* array = std::get_if<selvarin::Array>(&value.value);
  if (array == nullptr) return mismatch(name, "Vector3");
  // More than three elements are accepted, and those after the third are neither read nor checked.
  if (array->items.size() < 3) return Error("Expected three vector components.");
  Eigen::Vector3d vector;
  for (Eigen::Index i = 0; i < 3; ++i) {
    const std::optional<double> length = length_of(array->items[static_cast<std::size_t>(i)]);
    if (!length) return Error("All components must be length values.");
    vector(i) = *length;
  }
  // Finiteness is tested once the three components are read, so a component of the wrong kind is
  // reported ahead of an earlier infinite one.
  if (!vector.allFinite()) return not_finite(name);
  return vector;
}

Result<Eigen::Matrix3d> to_matrix3(const Rhs& value, std::string_view name) {
  const auto* rows = std::get_if<selvarin::Array>(&value.value);
  if (rows == nullptr) return mismatch(name, "Matrix3");
  // Unlike the vector converters, rows and columns must number exactly three, so surplus elements
  // are an error here.
  if (rows->items.size() != 3) return Error("Rotation matrix must have 3 rows.");
  Eigen::Matrix3d matrix;
  for (Eigen::Index r = 0; r < 3; ++r) {
    const auto* row = std::get_if<selvarin::Array>(&rows->items[static_cast<std::size_t>(r)].value);
    if (row == nullptr) return Error("Expected a row to be an array.");
    if (row->items.size() != 3) return Error("Matrix row must have 3 columns.");
    for (Eigen::Index c = 0; c < 3; ++c) {
      const std::optional<double> element =
          float_literal(scalar_of(row->items[static_cast<std::size_t>(c)]));
      if (!element) return Error("Matrix element must be a float.");
      // The outer array gives the row and the inner one the column: the second element of the
      // first row lands in matrix(0, 1).
      matrix(r, c) = *element;
    }
  }
  if (!matrix.allFinite()) return not_finite(name);
  return matrix;
}

// Components are unitless and need a decimal point: [1.0, 0.0] is accepted, [1, 0] is not.
// Elements after the second are ignored.
Result<Eigen::Vector2f> to_vector2(const Rhs& value, std::string_view name) {
  const auto* array = std::get_if<selvarin::Array>(&value.value);
  if (array == nullptr) return mismatch(name, "Vector2");
  if (array->items.size() < 2) return Error("Expected two components for forward vector.");
  const std::optional<double> x = float_literal(scalar_of(array->items[0]));
  const std::optional<double> y = float_literal(scalar_of(array->items[1]));
  if (!x || !y) return Error("Forward vector components must be floats.");
  const Eigen::Vector2f vector(narrow_to_float(*x), narrow_to_float(*y));
  if (!vector.allFinite()) return not_finite(name);
  return vector;
}

Result<std::optional<std::vector<Eigen::Vector2f>>> to_polygon(const Rhs& value,
                                                               std::string_view name) {
  const auto* array = std::get_if<selvarin::Array>(&value.value);
  if (array == nullptr) return mismatch(name, "Point2 list");
  // An empty array is a success that holds an unset optional, which callers must tell apart from
  // an error.
  if (array->items.empty()) return std::optional<std::vector<Eigen::Vector2f>>();
  std::vector<Eigen::Vector2f> vertices;
  vertices.reserve(array->items.size());
  for (const Rhs& item : array->items) {
    const auto* vertex = std::get_if<selvarin::Array>(&item.value);
    if (vertex == nullptr) return Error("Expected polygon vertex to be an array [x, y].");
    if (vertex->items.size() < 2) {
      return Error("Expected two components [x, y] for polygon vertex.");
    }
    const std::optional<double> x = length_of(vertex->items[0]);
    const std::optional<double> y = length_of(vertex->items[1]);
    if (!x || !y) {
      return Error("Polygon vertex components must be united values (e.g., in meters).");
    }
    // Narrowing can turn a large finite length into infinity; the loop below catches that.
    vertices.emplace_back(narrow_to_float(*x), narrow_to_float(*y));
  }
  // Only once every vertex has its shape, so that a malformed later vertex
  // is reported as such.
  for (const Eigen::Vector2f& vertex : vertices) {
    if (!vertex.allFinite()) return not_finite(name);
  }
  return std::optional<std::vector<Eigen::Vector2f>>(std::move(vertices));
}

// The result is neither narrowed nor tested for finiteness, so to_length_range can pass infinite
// bounds through.
Result<double> length_bound(const std::optional<Scalar>& bound, double default_value,
                            std::string_view name) {
  if (!bound) return default_value;
  const std::optional<double> length = united(&*bound, UnitKind::Length);
  if (!length) return Error(fmt::format("Expected a united length value for range '{}'", name));
  return *length;
}

Result<Bounds> to_length_range(const Rhs& value, std::string_view name, double lower_default,
                               double upper_default) {
  // The full range is a separate alternative from a range with two open ends, so without this
  // branch it would end as a mismatch. Both spellings give the same defaults.
  if (std::holds_alternative<selvarin::FullRange>(value.value)) {
    return Bounds(narrow_to_float(lower_default), narrow_to_float(upper_default));
  }
  const auto* range = std::get_if<selvarin::Range>(&value.value);
  if (range == nullptr) return mismatch(name, "range");
  // The lower end is converted first, so when both ends are wrong the error concerns the lower
  // one.
  const Result<double> lower = length_bound(range->from, lower_default, name);
  if (!lower.ok()) return lower.error();
  const Result<double> upper = length_bound(range->to, upper_default, name);
  if (!upper.ok()) return upper.error();
  return Bounds(narrow_to_float(*lower), narrow_to_float(*upper));
}

// Ends may be integers or floats, in degrees. A range from -90 to 45 gives about -1.5708 and
// 0.7854 radians.
Result<Bounds> to_angle_range(const Rhs& value, std::string_view name) {
  constexpr float kPi = 3.1415927f;
  constexpr float kRadiansPerDegree = 0.017453292f;
  if (std::holds_alternative<selvarin::FullRange>(value.value)) return Bounds(-kPi, kPi);
  const auto* range = std::get_if<selvarin::Range>(&value.value);
  if (range == nullptr) {
    return Error(fmt::format("Expected a range expression for field '{}'", name));
  }
  // The open start is kept in degrees because the return statement scales it. In single precision
  // -180 times the factor rounds to exactly -kPi, the same bound the full range gives.
  float from_degrees = -180.0f;
  if (range->from) {
    const std::optional<float> number = plain_number(*range->from);
    if (!number) {
      return Error(fmt::format("Expected numeric value for 'from' in angle range '{}'", name));
    }
    from_degrees = *number;
  }
  // This default is already in radians, unlike the start, so a written end is scaled inside the
  // branch and the return leaves it alone. Scaling it again there would shrink the bound.
  float to = kPi;
  if (range->to) {
    const std::optional<float> number = plain_number(*range->to);
    if (!number) {
      return Error(fmt::format("Expected numeric value for 'to' in angle range '{}'", name));
    }
    to = *number * kRadiansPerDegree;
  }
  return Bounds(from_degrees * kRadiansPerDegree, to);
}

Result<Bounds> to_float_range(const Rhs& value, std::string_view name) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (std::holds_alternative<selvarin::FullRange>(value.value)) return Bounds(-kInf, kInf);
  const auto* range = std::get_if<selvarin::Range>(&value.value);
  if (range == nullptr) return mismatch(name, "range");
  // Converts one end, with the open end's value supplied by the caller. Infinity is a legitimate
  // bound here, so the result is not tested for finiteness.
  const auto bound = [&](const std::optional<Scalar>& scalar, std::string_view which,
                         float open) -> Result<float> {
    if (!scalar) return open;
    // Testing for any number first separates two errors: a string is told a numeric value is
    // expected, while the integer 1 passes this test and is told a floating value is expected.
    if (!std::holds_alternative<Number>(*scalar)) {
      return Error(fmt::format("Expected numeric value for '{}' in float range '{}'", which, name));
    }
    const std::optional<double> number = float_literal(&*scalar);
    if (!number) {
      return Error(
          fmt::format("Expected floating value for '{}' in float range '{}'", which, name));
    }
    return narrow_to_float(*number);
  };
  const Result<float> lower = bound(range->from, "from", -kInf);
  if (!lower.ok()) return lower.error();
  const Result<float> upper = bound(range->to, "to", kInf);
  if (!upper.ok()) return upper.error();
  return Bounds(*lower, *upper);
}

bool is_all(std::string_view text) {
  // The length test must come first, as it makes the three index reads below valid. It also
  // refuses surrounding blanks, such as "all ".
  if (text.size() != 3) return false;
  // Adding 32 maps ASCII capitals to small letters without consulting the locale, so 'A' (65)
  // becomes 'a' (97).
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(text[0]) == 'a' && lower(text[1]) == 'l' && lower(text[2]) == 'l';
}

Result<std::uint64_t> to_thread_count(const Rhs& value) {
  const Scalar* scalar = scalar_of(value);
  // A negative count has no meaning as a pool size and is refused like any
  // other value that is neither a count nor all.
  if (const std::optional<std::int64_t> integer = integer_literal(scalar);
      integer && *integer >= 0) {
    // A literal 0 is accepted and gives the same result as the word all, so the caller cannot tell
    // the two apart.
    return static_cast<std::uint64_t>(*integer);
  }
  const std::string* word = scalar ? std::get_if<std::string>(scalar) : nullptr;
  // The word is matched in any letter case, so "ALL" also gives 0.
  if (word != nullptr && is_all(*word)) return std::uint64_t{0};
  return Error("parallelism.num_threads must be an integer or 'all'");
}

}  // namespace tavrine_core
