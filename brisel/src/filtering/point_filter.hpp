#pragma once

// The point filter: whether one converted point enters the scan. A
// finiteness check, then distance, intensity, bounding box, horizontal field
// of view and 2-D polygon, in that order (cheapest first); each test can be
// inverted, and the first failed test rejects the point.

#include <Eigen/Core>

#include <cmath>
#include <span>

#include "brisel/messages.hpp"
#include "tavrine_core/settings.hpp"

namespace brisel {

/// True when the bearing of (x, y), measured from `forward` and growing
/// clockwise seen from +z, lies on the arc that starts at `from` (rad) and
/// runs for (to - from) wrapped to [0, 2π). Both ends belong to the arc.
bool in_horizontal_fov(float x, float y, const Eigen::Vector2f& forward, float to,
                       float from) noexcept;

/// True when (px, py) lies inside the polygon by the non-zero winding rule
/// (the last vertex joins the first). Both ends of an edge's y range count,
/// so points on a right-hand edge or a vertex are inside.
bool point_in_polygon(std::span<const Eigen::Vector2f> vertices, float px, float py) noexcept;

/// True when `point` (sensor frame, metres; intensity normalised to 0..1)
/// passes every configured test of `filter`. The time is not read. Pure: may
/// run on any number of threads at once; allocates nothing. Inline: it runs
/// once per point of every cloud.
inline bool point_filter(const ScanPoint& p, const tavrine_core::FilterConfig& f) noexcept {
  if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) return false;
  // The sensor pose is always the identity, so the tests use the point as it
  // is. Every comparison below is false for a NaN operand.

  const float d2 = (p.x * p.x + p.y * p.y) + p.z * p.z;  // squared: no root taken
  const float min2 = f.distance_min * f.distance_min;
  const float max2 = f.distance_max * f.distance_max;
  if (f.distance_invert ? !(d2 < min2 || d2 > max2) : !(min2 <= d2 && d2 <= max2)) return false;

  const float i = p.intensity;
  if (f.intensity_invert ? !(i < f.intensity_min || i > f.intensity_max)
                         : !(f.intensity_min <= i && i <= f.intensity_max)) {
    return false;
  }

  const bool inside = f.box_min.x() <= p.x && p.x <= f.box_max.x() && f.box_min.y() <= p.y &&
                      p.y <= f.box_max.y() && f.box_min.z() <= p.z && p.z <= f.box_max.z();
  if (inside == f.box_invert) return false;

  if (f.fov_enable &&
      in_horizontal_fov(p.x, p.y, f.fov_forward, f.fov_to, f.fov_from) == f.fov_invert) {
    return false;
  }

  if (!f.polygon) return true;
  return point_in_polygon(*f.polygon, p.x, p.y) != f.polygon_invert;
}

}  // namespace brisel
