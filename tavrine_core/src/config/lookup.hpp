#pragma once

// Key lookup over the pair (user table, default table): the user's value
// wins; the default is consulted only when the user's table lacks the name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "selvarin/selvarin.hpp"
#include "selvarin/value.hpp"

namespace tavrine_core {

/// The user's scope and the default scope, narrowed to the same namespace.
struct ScopePair {
  selvarin::ConfigScope user;
  selvarin::ConfigScope defaults;
};

/// Both scopes narrowed by the same namespace path.
ScopePair scoped_pair(const ScopePair& pair, const std::vector<std::string>& path);

/// Records `name` as used in both scopes without reading it.
void mark_used(ScopePair& pair, std::string_view name);

/// The user's value of `name`, else the default's, else nullopt. A lookup
/// error of either scope is returned unchanged; the default scope is not
/// asked when the user's scope holds the name or fails.
platform::Result<std::optional<selvarin::Rhs>> lookup_optional(ScopePair& pair,
                                                               std::string_view name);

/// As lookup_optional, but a name absent from both scopes is an error.
platform::Result<selvarin::Rhs> lookup(ScopePair& pair, std::string_view name);

}  // namespace tavrine_core
