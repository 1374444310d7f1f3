#include "log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace platform::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True when `target` is `prefix` itself or one of its "::" children.
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

bool parse_level(std::string_view word, Level& level) noexcept {
  const std::string w = lower(trim(word));
  if (w == "off")
    level = Level::Off;
  else if (w == "error")
    level = Level::Error;
  else if (w == "warn" || w == "warning")
    level = Level::Warn;
  else if (w == "info")
    level = Level::Info;
  else if (w == "debug" || w == "trace")
    level = Level::Debug;
  else
    return false;
  return true;
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    Level level;
    if (eq == std::string_view::npos) {
      // A bare word is either a level (the default) or a target admitted in full.
      if (parse_level(item, level)) {
        filter.default_level_ = level;
      } else {
        filter.directives_.push_back({std::string(item), Level::Debug});
      }
      continue;
    }
    const std::string_view target = trim(item.substr(0, eq));
    if (target.empty() || !parse_level(item.substr(eq + 1), level)) continue;
    filter.directives_.push_back({std::string(target), level});
  }
  // Most specific first, so the first cover found decides; a later directive
  // for the same target replaces an earlier one.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  for (auto it = filter.directives_.rbegin(); it != filter.directives_.rend(); ++it) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  filter.directives_ = std::move(unique);
  return filter;
}

bool Filter::admits(Level level, std::string_view target) const noexcept {
  for (const Directive& d : directives_) {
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
