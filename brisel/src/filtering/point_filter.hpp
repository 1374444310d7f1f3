#pragma once

// The point filter: whether one converted point enters the scan. A
// finiteness check, then distance, intensity, bounding box, horizontal field
// of view and 2-D polygon, in that order (cheapest first); each test can be
// inverted, and the first failed test rejects the point.

#include <Eigen/Core>

#include <span>

#include "brisel/messages.hpp"
#include "tavrine_core/settings.hpp"

namespace brisel {

/// True when `point` (sensor frame, metres; intensity normalised to 0..1)
/// passes every configured test of `filter`. The time is not read. Pure: may
/// run on any number of threads at once; allocates nothing.
bool point_filter(const ScanPoint& point, const tavrine_core::FilterConfig& filter) noexcept;

/// True when the bearing of (x, y), measured from `forward` and growing
/// clockwise seen from +z, lies on the arc that starts at `from` (rad) and
/// runs for (to - from) wrapped to [0, 2π). Both ends belong to the arc.
bool in_horizontal_fov(float x, float y, const Eigen::Vector2f& forward, float to,
                       float from) noexcept;

/// True when (px, py) lies inside the polygon by the non-zero winding rule
/// (the last vertex joins the first). Both ends of an edge's y range count,
/// so points on a right-hand edge or a vertex are inside.
bool point_in_polygon(std::span<const Eigen::Vector2f> vertices, float px, float py) noexcept;

}  // namespace brisel
