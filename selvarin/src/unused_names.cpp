/*
 * Logs a warning for each defined variable that was never used, or a single one when nothing was
 * defined or used.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "scope.hpp"

namespace selvarin {

void drop_config_table(const Tracker& tracker) {
  namespace log = platform::log;
  if (log::max_level() < log::Level::Warn) return;
  if (tracker.defined.empty()) {
    if (tracker.used.empty()) log::warn("selvarin", "File was parsed but never used.");
    return;
  }
  std::vector<std::string> unused;
  for (const VarName& name : tracker.defined) {
    if (!tracker.used.contains(name)) unused.push_back(var_display(name));
  }
  // Sorting makes the order of the warnings independent of the iteration order of tracker.defined.
  std::sort(unused.begin(), unused.end());
  for (const std::string& name : unused)
    log::warn("selvarin", "Variable '{}' was never used.", name);
}

}  // namespace selvarin
