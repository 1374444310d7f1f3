#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace platform::log {

/// A parsed TAVRINE_LOG value. The most specific directive whose target is the
/// record's target, or one of its "::" ancestors, decides; otherwise the
/// default level does (Error when the text names no bare level).
class Filter {
 public:
  /// Never fails: unknown words and malformed directives are skipped.
  static Filter parse(std::string_view text);

  bool admits(Level level, std::string_view target) const noexcept;
  Level max_level() const noexcept;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;
  Level default_level_ = Level::Error;
};

/// The level named by a word in any case ("warn", "WARNING", "Off"), if any.
bool parse_level(std::string_view word, Level& level) noexcept;

}  // namespace platform::log
