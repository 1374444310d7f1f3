#pragma once

// Reads keys one after another from a (user, default) scope pair and stores
// them in the settings record. The first failure is kept; once a reader of a
// load has failed, every later read of that load (on this reader or on the
// readers made from it) does nothing, so no later key is looked up, marked
// used or acted on.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/lookup.hpp"
#include "platform/error.hpp"
#include "selvarin/value.hpp"

namespace tavrine_core {

class KeyReader {
 public:
  /// `error` is the load's first failure, shared by all its readers.
  KeyReader(ScopePair pair, std::optional<platform::Error>& error)
      : pair_(std::move(pair)), error_(error) {}

  /// A reader of the namespace `path` below this one, sharing the failure.
  KeyReader scoped(const std::vector<std::string>& path) const {
    return KeyReader(scoped_pair(pair_, path), error_);
  }

  bool ok() const { return !error_.has_value(); }
  void fail(platform::Error error) {
    if (!error_) error_ = std::move(error);
  }
  ScopePair& pair() { return pair_; }

  /// Reads a key that must be present in one of the tables and stores
  /// `convert(value, name)` in `field`.
  template <class Field, class Convert>
  void read(std::string_view name, Field& field, Convert&& convert) {
    if (!ok()) return;
    auto value = lookup(pair_, name);
    if (!value.ok()) return fail(std::move(value).error());
    store(convert(*value, name), field);
  }

  /// As read, but a key absent from both tables leaves `field` unchanged.
  template <class Field, class Convert>
  void read_optional(std::string_view name, Field& field, Convert&& convert) {
    if (!ok()) return;
    auto value = lookup_optional(pair_, name);
    if (!value.ok()) return fail(std::move(value).error());
    if (!value->has_value()) return;
    store(convert(**value, name), field);
  }

  /// Records the key as used in both tables without reading it.
  void mark_used(std::string_view name) {
    if (ok()) tavrine_core::mark_used(pair_, name);
  }

 private:
  template <class Converted, class Field>
  void store(Converted&& converted, Field& field) {
    if (!converted.ok()) return fail(std::move(converted).error());
    field = std::move(*converted);
  }

  ScopePair pair_;
  std::optional<platform::Error>& error_;
};

}  // namespace tavrine_core
