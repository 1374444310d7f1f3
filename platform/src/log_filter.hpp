#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace platform::log {

/// A parsed TAVRINE_LOG value: comma-separated items, each a bare level word
/// (the default for every target; the last one counts), a "target=level"
/// directive, or a bare target (all levels of that target). The most specific
/// directive whose target is the record's target or one of its "::" ancestors
/// decides; otherwise the default does. Without a bare level the default is
/// Error when the text holds no directive, and Off when it does, so that
/// "brisel=debug" shows brisel alone.
class Filter {
 public:
  /// Never fails: unknown level words and malformed items are skipped.
  static Filter parse(std::string_view text);

  bool admits(Level level, std::string_view target) const noexcept;
  /// The most verbose level admitted for any target.
  Level max_level() const noexcept;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;  ///< longest target first, one per target
  Level default_level_ = Level::Error;
};

/// The level named by a word in any case ("warn", "WARNING", "Off"; "trace"
/// reads as Debug), if any.
bool parse_level(std::string_view word, Level& level) noexcept;

}  // namespace platform::log
