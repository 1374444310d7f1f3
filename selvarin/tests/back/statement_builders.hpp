#pragma once

// Short hands for hand-built statements and values in the back-end tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "selvarin/value.hpp"

namespace selvarin::testing {

inline Rhs integer(std::int64_t v) { return Rhs{Scalar(Number::make_integer(v))}; }
inline Rhs word(std::string text) { return Rhs{Scalar(std::move(text))}; }
inline Rhs var(std::string_view dotted) { return Rhs{parse_var_path(dotted)}; }
inline Rhs array(std::vector<Rhs> items) { return Rhs{Array{std::move(items)}}; }

/// Targets as dotted texts ("a.b", "_p"), values in order.
inline Assign assign(const std::vector<std::string>& targets, std::vector<Rhs> values) {
  Assign out;
  for (const std::string& t : targets) out.targets.push_back(parse_var_path(t));
  out.values = std::move(values);
  return out;
}

inline Statement stmt(Assign a) { return Statement{std::move(a)}; }
inline Statement include(std::string path) { return Statement{Include{std::move(path)}}; }
inline Statement block(std::vector<std::string> path, std::vector<Statement> body) {
  return Statement{Namespace{std::move(path), std::move(body)}};
}

}  // namespace selvarin::testing
