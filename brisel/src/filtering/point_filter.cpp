#include "filtering/point_filter.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace brisel {
namespace {

// w minus the whole turns below it: w + 2k·(−π) with k = floor(w / 2π) as a
// saturated 32-bit integer (NaN gives 0). In [0, 2π) for ordinary w. The
// product is formed in double, so a saturated k cannot overflow.
double wrap_turn(double w) noexcept {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  const double turns = std::floor(w / kTwoPi);
  std::int32_t k = 0;
  if (turns >= 2147483647.0) {
    k = std::numeric_limits<std::int32_t>::max();
  } else if (turns <= -2147483648.0) {
    k = std::numeric_limits<std::int32_t>::min();
  } else if (turns == turns) {
    k = static_cast<std::int32_t>(turns);
  }
  return w + (2.0 * k) * -std::numbers::pi;
}

}  // namespace

bool in_horizontal_fov(float x, float y, const Eigen::Vector2f& forward, float to,
                       float from) noexcept {
  const float theta = std::atan2(forward.y(), forward.x()) - std::atan2(y, x);
  const double u = static_cast<double>(theta - from);
  const double v = static_cast<double>(to - from);
  return wrap_turn(v) >= wrap_turn(u);
}

bool point_in_polygon(std::span<const Eigen::Vector2f> vertices, float px, float py) noexcept {
  const std::size_t n = vertices.size();
  int winding = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector2f& a = vertices[i];
    const Eigen::Vector2f& b = vertices[(i + 1) % n];
    // fmin/fmax return the other operand when one is NaN.
    if (!(std::fmin(a.y(), b.y()) <= py && py <= std::fmax(a.y(), b.y()))) continue;
    if (px > std::fmax(a.x(), b.x())) continue;
    if (a.y() == b.y()) continue;  // horizontal edge
    const float x_int = a.x() + (py - a.y()) * ((b.x() - a.x()) / (b.y() - a.y()));
    if (px <= x_int || a.x() == b.x()) winding += b.y() > a.y() ? 1 : -1;
  }
  return winding != 0;
}

}  // namespace brisel
