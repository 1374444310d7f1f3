#pragma once

// Scenes made of simple solids that rays can be cast against. New kinds of
// scene are new builder functions; new kinds of solid are new members of
// Scene with their own intersection.

#include <Eigen/Core>

#include <limits>
#include <vector>

namespace tavrine_sim {

using Vec3 = Eigen::Vector3d;

/// A solid axis-aligned box, hit from outside (a building, a crate).
struct Box {
  Vec3 lo, hi;
};

/// An axis-aligned box hit from inside (the walls, floor and ceiling of a
/// room).
struct Hall {
  Vec3 lo, hi;
};

/// A vertical cylinder (a pole, a trunk).
struct Pole {
  double x = 0.0, y = 0.0, radius = 0.1, z_lo = 0.0, z_hi = 5.0;
};

class Scene {
 public:
  std::vector<Box> boxes;
  std::vector<Hall> halls;
  std::vector<Pole> poles;
  /// Height of an endless horizontal ground, if any.
  double ground_z = -std::numeric_limits<double>::infinity();

  /// Distance along the unit `direction` from `origin` to the first
  /// surface, or +infinity when the ray hits nothing.
  double cast(const Vec3& origin, const Vec3& direction) const noexcept;
};

/// A street along +x from x = −20 to `length`: ground at z = 0, rows of
/// buildings of varied depth, width and height on both sides with gaps,
/// poles along the kerbs and a few crates on the road sides. `seed` varies
/// the layout.
Scene street(double length, unsigned seed);

/// One room [lo, hi] with a few pillars and crates inside.
Scene room(const Vec3& lo, const Vec3& hi, unsigned seed);

/// A corridor along +x from x = −5 to `length`, `width` wide and `height`
/// high (floor at z = 0, centred on y = 0), with cabinets and door frames
/// standing out of the walls and lamps below the ceiling at irregular
/// intervals, so that registration along the corridor is not degenerate.
Scene corridor(double length, double width, double height, unsigned seed);

/// Level ground at z = 0 with tree trunks (vertical cylinders of varied
/// radius and height) over x ∈ [−20, length + 20], |y| ≤ 25, leaving a lane
/// |y| < `lane` clear.
Scene forest(double length, double lane, unsigned seed);

/// Level ground at z = 0 with buildings around the rectangle |x| ≤ half_x,
/// |y| ≤ half_y, poles and crates outside it: an open yard to drive in.
Scene yard(double half_x, double half_y, unsigned seed);

}  // namespace tavrine_sim
