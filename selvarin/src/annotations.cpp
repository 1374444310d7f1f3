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

// For every line k that ends with "{", the line that closes the block it
// opens: going on from k with a depth starting at 0, every line that is not
// empty adds 1 when it ends with "{" and then takes 1 when it begins with
// "}"; the block ends where the depth has come back to 0 (n - 1 when it never
// does). The depth only drops on a line that begins with "}", so that line is
// the first j >= k whose running depth over all lines equals the running depth
// before k. One pass from the end finds it for every k, where scanning ahead
// from each annotation would take time quadratic in the number of lines.
std::vector<std::size_t> find_block_ends(const std::vector<std::string_view>& lines) {
  const std::size_t n = lines.size();
  // depth[j + 1]: running depth after line j, offset by n to stay unsigned.
  std::vector<std::size_t> depth(n + 1, n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::string_view line = lines[j];
    depth[j + 1] = depth[j];
    if (!line.empty() && line.back() == '{') ++depth[j + 1];
    if (!line.empty() && line.front() == '}') --depth[j + 1];
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> first_at(2 * n + 1, kNone);  // by running depth
  std::vector<std::size_t> ends(n, n - 1);
  for (std::size_t k = n; k-- > 0;) {
    if (!lines[k].empty()) first_at[depth[k + 1]] = k;
    const std::size_t end = first_at[depth[k]];
    if (end != kNone) ends[k] = end;
  }
  return ends;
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

  const std::vector<std::size_t> block_ends = find_block_ends(lines);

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
      record(std::string(*name), k, block_ends[k]);
      continue;
    }
    close_pending(i - 1);
    pending = Pending{true, std::string(*name), i};
  }
  close_pending(n - 1);
  return out;
}

}  // namespace selvarin
