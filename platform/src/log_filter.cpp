/*
 * Turns filter text into a list of per-target levels plus a default, and answers whether a record
 * passes. Parsing removes duplicate targets and sorts the longest first; the admission check
 * relies on that order and stops at the first match. Levels compare by verbosity, with Off the
 * lowest.
 */
#include "log_filter.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace platform::log {
namespace {

// The cast is needed because std::isspace is undefined for negative char values.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only `a` is folded, so `lower_b` must already be lower case.
bool equals_ignoring_case(std::string_view a, std::string_view lower_b) {
  return a.size() == lower_b.size() &&
         std::equal(a.begin(), a.end(), lower_b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == static_cast<unsigned char>(y);
         });
}

// True when `target` is `prefix` itself or one of its "::" children.
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  // "tavrine_reg" covers "tavrine_reg::iekf" but not "tavrine_regx", whose remainder "x" does not
  // start with "::".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

// `level` is written only when the word matches; on false it keeps its old value.
bool parse_level(std::string_view word, Level& level) noexcept {
  struct Name {
    std::string_view text;
    Level level;
  };
  static constexpr Name kNames[] = {
      {"off", Level::Off},      {"error", Level::Error}, {"warn", Level::Warn},
      {"warning", Level::Warn}, {"info", Level::Info},   {"debug", Level::Debug},
      {"trace", Level::Debug},
  };
  word = trim(word);
  for (const Name& name : kNames) {
    if (equals_ignoring_case(word, name.text)) {
      level = name.level;
      return true;
    }
  }
  return false;
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  std::optional<Level> bare_level;
  const auto add = [&filter](std::string_view target, Level level) {
    // A later directive for the same target replaces the earlier one.
    for (Directive& d : filter.directives_) {
      if (d.target == target) {
        d.level = level;
        return;
      }
    }
    filter.directives_.push_back({std::string(target), level});
  };
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    // Without a comma the item was the whole rest, and emptying `text` ends the loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    Level level;
    if (eq == std::string_view::npos) {
      if (parse_level(item, level)) {
        bare_level = level;
      } else {
        add(item, Level::Debug);
      }
      continue;
    }
    const std::string_view target = trim(item.substr(0, eq));
    // The split is at the first '=', so "selvarin=debug=x" leaves "debug=x", which names no level,
    // and the item is dropped.
    if (target.empty() || !parse_level(item.substr(eq + 1), level)) continue;
    add(target, level);
  }
  // "brisel=debug" gives Off here, while "nonsense=loud" stored no directive and so gives Error.
  filter.default_level_ =
      bare_level.value_or(filter.directives_.empty() ? Level::Error : Level::Off);
  // Most specific first, so that the first directive covering a target decides.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::admits(Level level, std::string_view target) const noexcept {
  // Off is lowest and would pass every comparison below.
  if (level == Level::Off) return false;
  for (const Directive& d : directives_) {
    // The first match is final even when it refuses: with "info,tavrine_reg::iekf=off" an Error
    // for that target never reaches the Info default.
    if (covers(d.target, target)) return level <= d.level;
  }
  return level <= default_level_;
}

Level Filter::max_level() const noexcept {
  Level most = default_level_;
  for (const Directive& d : directives_) most = std::max(most, d.level);
  return most;
}

}  // namespace platform::log
