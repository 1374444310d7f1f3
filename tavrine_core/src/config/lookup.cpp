/*
 * Resolves names against the user's scope first and the default scope second. The optional lookup
 * carries the precedence rule, and the required lookup builds on it, adding only the error for a
 * name that neither scope holds.
 */
#include "config/lookup.hpp"

#include <fmt/format.h>

#include <utility>

namespace tavrine_core {

ScopePair scoped_pair(const ScopePair& pair, const std::vector<std::string>& path) {
  return ScopePair{pair.user.scoped(path), pair.defaults.scoped(path)};
}

void mark_used(ScopePair& pair, std::string_view name) {
  // Both scopes are marked because a name may stand in either table, and each scope is told
  // separately.
  pair.user.mark_used(name);
  pair.defaults.mark_used(name);
}

platform::Result<std::optional<selvarin::Rhs>> lookup_optional(ScopePair& pair,
                                                               std::string_view name) {
  auto user = pair.user.resolve(name);
  // A failed user lookup returns here too, so a default never hides an error in the user's own
  // value.
  if (!user.ok() || user->has_value()) return user;
  return pair.defaults.resolve(name);
}

platform::Result<selvarin::Rhs> lookup(ScopePair& pair, std::string_view name) {
  auto found = lookup_optional(pair, name);
  if (!found.ok()) return std::move(found).error();
  if (!found->has_value()) {
    return platform::Error(
        fmt::format("Required variable '{}' not found in any configuration.", name));
  }
  // The first dereference opens the result and the second the optional; both were checked above.
  return std::move(**found);
}

}  // namespace tavrine_core
