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

}  // namespace tavrine_sim
