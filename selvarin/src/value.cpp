/*
 * Converts between dotted paths and VarName values, and hashes the latter. A leading underscore on
 * the last segment is stripped and recorded as VarKind::Predef, and var_display puts it back, so
 * "a.b._x" survives a round trip.
 */
#include "selvarin/value.hpp"

#include <functional>

namespace selvarin {

std::size_t VarNameHash::operator()(const VarName& v) const noexcept {
  std::size_t h = std::hash<std::string>{}(v.name);
  const auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(v.kind == VarKind::Predef ? 1 : 2);
  mix(v.namespace_.size());
  // Segments are mixed in order, so the namespaces a.b and b.a generally hash differently.
  for (const std::string& segment : v.namespace_) mix(std::hash<std::string>{}(segment));
  return h;
}

VarName path_to_varname(const std::vector<std::string>& segments) {
  VarName out;
  // back() and end() - 1 need at least one segment, so an empty path returns a default VarName.
  if (segments.empty()) return out;
  out.namespace_.assign(segments.begin(), segments.end() - 1);
  const std::string& candidate = segments.back();
  if (!candidate.empty() && candidate.front() == '_') {
    out.kind = VarKind::Predef;
    out.name = candidate.substr(1);
  } else {
    out.kind = VarKind::User;
    out.name = candidate;
  }
  return out;
}

std::vector<VarName> paths_to_varnames(const std::vector<std::vector<std::string>>& paths) {
  std::vector<VarName> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(path_to_varname(path));
  return out;
}

VarName parse_var_path(std::string_view dotted) {
  std::vector<std::string> segments;
  for (;;) {
    const std::size_t dot = dotted.find('.');
    // With no dot left, substr takes the rest, so empty text still yields one empty segment and
    // "a..b" keeps an empty middle one.
    segments.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return path_to_varname(segments);
}

std::string var_display(const VarName& name) {
  std::string out;
  for (std::size_t i = 0; i < name.namespace_.size(); ++i) {
    if (i > 0) out += '.';
    out += name.namespace_[i];
  }
  if (!out.empty()) out += '.';
  if (name.kind == VarKind::Predef) out += '_';
  out += name.name;
  return out;
}

}  // namespace selvarin
