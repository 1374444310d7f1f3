#pragma once

// Values, names and statements of the configuration language. Plain values:
// each owns its contents and a copy is a deep copy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace selvarin {

/// Dimension of a number written with a unit suffix.
enum class UnitKind { Length /* metres */, Time /* seconds */ };

/// Float when the literal has a decimal point, Integer otherwise.
enum class NumberKind { Float, Integer };

/// A number with a unit, already converted to metres or seconds.
struct United {
  UnitKind kind = UnitKind::Length;
  double value = 0.0;
  friend bool operator==(const United&, const United&) = default;
};

/// A plain number; `integer` is meaningful for Integer, `floating` for Float.
struct Number {
  NumberKind kind = NumberKind::Integer;
  double floating = 0.0;
  std::int64_t integer = 0;

  static Number make_float(double v) { return Number{NumberKind::Float, v, 0}; }
  static Number make_integer(std::int64_t v) { return Number{NumberKind::Integer, 0.0, v}; }
  friend bool operator==(const Number& a, const Number& b) {
    if (a.kind != b.kind) return false;
    return a.kind == NumberKind::Float ? a.floating == b.floating : a.integer == b.integer;
  }
};

/// One scalar value, alternatives in this order: United, Number, String, Bool.
/// The string alternative also carries bare words that name no variable.
using Scalar = std::variant<United, Number, std::string, bool>;

/// Predef when the last path segment, as written, begins with an underscore.
enum class VarKind { Predef, User };

/// The name of a variable: kind, last segment (without the one leading
/// underscore of a Predef name) and the segments before it.
struct VarName {
  VarKind kind = VarKind::User;
  std::string name;
  std::vector<std::string> namespace_;

  friend bool operator==(const VarName&, const VarName&) = default;
};

/// Hash consistent with VarName equality (covers kind, name and namespace).
struct VarNameHash {
  std::size_t operator()(const VarName& v) const noexcept;
};

struct Rhs;

/// `from..to` with one bound possibly open; at least one bound is present.
struct Range {
  std::optional<Scalar> from;
  std::optional<Scalar> to;
  friend bool operator==(const Range&, const Range&) = default;
};

/// The two dots alone.
struct FullRange {
  friend bool operator==(const FullRange&, const FullRange&) = default;
};

/// The text of a path literal, unchanged.
struct Path {
  std::string text;
  friend bool operator==(const Path&, const Path&) = default;
};

/// A bracketed list in source order.
struct Array {
  std::vector<Rhs> items;
  friend bool operator==(const Array&, const Array&);
};

/// The value of a variable, alternatives in this order: Range, FullRange,
/// Var (a reference, only between parsing and evaluation), Path, Val, Array.
struct Rhs {
  std::variant<Range, FullRange, VarName, Path, Scalar, Array> value;

  friend bool operator==(const Rhs&, const Rhs&) = default;
};

inline bool operator==(const Array& a, const Array& b) { return a.items == b.items; }

struct Statement;

/// Targets in source order; values hold one value for all targets or one per target.
struct Assign {
  std::vector<VarName> targets;
  std::vector<Rhs> values;
  friend bool operator==(const Assign&, const Assign&) = default;
};

/// An include line; flattening replaces it by the included file's statements.
struct Include {
  std::string path;
  friend bool operator==(const Include&, const Include&) = default;
};

/// A namespace block; flattening dissolves it into its body.
struct Namespace {
  std::vector<std::string> path;
  std::vector<Statement> body;
  friend bool operator==(const Namespace&, const Namespace&);
};

struct Statement {
  std::variant<Assign, Include, Namespace> value;
  friend bool operator==(const Statement&, const Statement&) = default;
};

inline bool operator==(const Namespace& a, const Namespace& b) {
  return a.path == b.path && a.body == b.body;
}

/// The name rule applied to a non-empty list of segments.
VarName path_to_varname(const std::vector<std::string>& segments);
/// `path_to_varname` of each path, in order.
std::vector<VarName> paths_to_varnames(const std::vector<std::vector<std::string>>& paths);
/// Splits at every "." (keeping empty pieces) and applies the name rule.
VarName parse_var_path(std::string_view dotted);
/// Dotted display form: "a.b.c", "a._x", "c".
std::string var_display(const VarName& name);

}  // namespace selvarin
