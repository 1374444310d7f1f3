#include "annotations.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utf8.hpp"

namespace selvarin {
namespace {

// The name of an annotation line ("# @name", any run of "#"), if it is one.
std::optional<std::string_view> annotation_name(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() != '#') return std::nullopt;
  while (!trimmed.empty() && trimmed.front() == '#') trimmed.remove_prefix(1);
  trimmed = trim_unicode_space(trimmed);
  if (trimmed.empty() || trimmed.front() != '@') return std::nullopt;
  return trim_unicode_space(trimmed.substr(1));
}

// The annotation waiting for the end of the lines it covers, if `active`.
struct Pending {
  bool active = false;
  std::string name;
  std::uint64_t line = 0;
};

}  // namespace

Annotations extract_annotations(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  for (std::string_view& line : lines) line = trim_unicode_space(line);
  const std::size_t n = lines.size();

  Annotations out;
  Pending pending;
  const auto record = [&out](const std::string& name, std::uint64_t first, std::uint64_t last) {
    out[name].emplace_back(first, last);
  };
  const auto close_pending = [&](std::uint64_t last) {
    if (pending.active) record(pending.name, pending.line + 1, last);
    pending.active = false;
  };

  for (std::size_t i = 0; i < n; ++i) {
    if (lines[i].empty()) {
      close_pending(i - 1);  // a pending annotation lies before i, so i >= 1
      continue;
    }
    const std::optional<std::string_view> name = annotation_name(lines[i]);
    if (!name) continue;

    std::size_t k = i + 1;
    while (k < n && lines[k].empty()) ++k;
    if (k < n && lines[k].back() == '{') {
      // Covers the block from its opening line to the line that closes it.
      std::int64_t depth = 0;
      std::size_t end = n - 1;
      for (std::size_t j = k; j < n; ++j) {
        if (lines[j].empty()) continue;
        if (lines[j].back() == '{') ++depth;
        if (lines[j].front() == '}') {
          --depth;
          if (depth == 0) {
            end = j;
            break;
          }
        }
      }
      record(std::string(*name), k, end);
      continue;
    }
    close_pending(i - 1);
    pending = Pending{true, std::string(*name), i};
  }
  close_pending(n - 1);
  return out;
}

}  // namespace selvarin
