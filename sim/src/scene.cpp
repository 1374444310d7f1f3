/*
 * Builds synthetic scenes from boxes, halls, poles and a ground plane, and casts rays at them.
 * cast takes the nearest hit over all the shapes, with slab serving boxes and halls and pole_hit
 * serving poles. The builders fill a Scene from a generator seeded by the caller, so the order of
 * the random draws is part of the result: adding or moving a draw changes everything placed after
 * it.
 */
#include "tavrine_sim/scene.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace tavrine_sim {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = 1e-9;

// Entry and exit distances of the ray through the slab box.
std::pair<double, double> slab(const Vec3& lo, const Vec3& hi, const Vec3& o, const Vec3& d) {
  // Each axis narrows the interval [t0, t1] in which the ray is between that axis's two planes.
  // The box is hit when the interval is still ordered at the end. From x = 0 along +x, a box
  // spanning 4 to 6 gives {4, 6}.
  double t0 = -kInf, t1 = kInf;
  for (int a = 0; a < 3; ++a) {
    // A ray parallel to these planes would divide by nearly zero. It either stays between them,
    // leaving the interval alone, or misses, which the inverted interval reports because t0 <= t1
    // then fails. This test needs lo <= hi on each axis.
    if (std::abs(d[a]) < 1e-15) {
      if (o[a] < lo[a] || o[a] > hi[a]) return {kInf, -kInf};
      continue;
    }
    double ta = (lo[a] - o[a]) / d[a], tb = (hi[a] - o[a]) / d[a];
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
  }
  return {t0, t1};
}

// Solves a·t² + 2b·t + c = 0 in the xy plane and keeps the nearer root, the entry into the side
// wall. With the origin 5 m from the axis, radius 1 and a unit ray straight at it, a = 1, b = -5,
// c = 24, disc = 1 and t = 4.
double pole_hit(const Pole& p, const Vec3& o, const Vec3& d) {
  const double ox = o.x() - p.x, oy = o.y() - p.y;
  const double a = d.x() * d.x() + d.y() * d.y();
  if (a < 1e-15) return kInf;
  const double b = ox * d.x() + oy * d.y();
  const double c = ox * ox + oy * oy - p.radius * p.radius;
  const double disc = b * b - a * c;
  if (disc < 0.0) return kInf;
  const double t = (-b - std::sqrt(disc)) / a;
  if (t <= kEps) return kInf;
  const double z = o.z() + t * d.z();
  return (z >= p.z_lo && z <= p.z_hi) ? t : kInf;
}

}  // namespace

// Distances are in multiples of the direction's length, so they are metres only for a unit vector.
// Infinity means nothing was hit.
double Scene::cast(const Vec3& origin, const Vec3& direction) const noexcept {
  double best = kInf;
  if (direction.z() < -1e-12 && origin.z() > ground_z) {
    best = (ground_z - origin.z()) / direction.z();
  }
  for (const Box& b : boxes) {
    const auto [t0, t1] = slab(b.lo, b.hi, origin, direction);
    // A box is seen from outside, at its entry distance. If the origin is inside, t0 is not
    // positive and the box is ignored.
    if (t0 <= t1 && t0 > kEps) best = std::min(best, t0);
  }
  for (const Hall& h : halls) {
    const auto [t0, t1] = slab(h.lo, h.hi, origin, direction);
    // A hall is seen from within, so the hit is where the ray leaves it.
    if (t0 <= t1 && t1 > kEps) best = std::min(best, t1);
  }
  for (const Pole& p : poles) best = std::min(best, pole_hit(p, origin, direction));
  return best;
}

Scene street(double length, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> frontage(6.0, 14.0), gap(0.0, 4.0), depth(6.0, 12.0),
      height(4.0, 18.0), setback(6.0, 9.0), crate(0.5, 1.5);
  Scene scene;
  scene.ground_z = 0.0;
  for (int side : {-1, 1}) {
    for (double x = -20.0; x < length + 20.0;) {
      const double w = frontage(rng), near = setback(rng), deep = depth(rng);
      // On side -1 with near 6 and deep 10, y0 = -6 and y1 = -16, hence the min and max below:
      // slab relies on ordered corners.
      const double y0 = side * near, y1 = side * (near + deep);
      scene.boxes.push_back(
          {Vec3(x, std::min(y0, y1), 0.0), Vec3(x + w, std::max(y0, y1), height(rng))});
      x += w + gap(rng);
    }
    for (double x = -15.0; x < length + 15.0; x += 12.0) {
      // Poles at 5 m stand clear of the facades, which begin at 6 m or more, and of the crates,
      // which reach at most 4.75 m.
      scene.poles.push_back({x + 3.0 * side, side * 5.0, 0.12, 0.0, 6.0});
    }
    for (double x = 0.0; x < length; x += 23.0) {
      const double s = crate(rng), cx = x + 7.0 * side;
      scene.boxes.push_back(
          {Vec3(cx, side * 4.0 - s / 2, 0.0), Vec3(cx + s, side * 4.0 + s / 2, s)});
    }
  }
  return scene;
}

Scene room(const Vec3& lo, const Vec3& hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Scene scene;
  scene.halls.push_back({lo, hi});
  const Vec3 size = hi - lo;
  for (int i = 0; i < 3; ++i) {
    const Vec3 c(lo.x() + size.x() * (0.2 + 0.6 * u(rng)), lo.y() + size.y() * (0.2 + 0.6 * u(rng)),
                 lo.z());
    const double s = 0.4 + 0.6 * u(rng);
    // The first box is a column up to the ceiling; the other two are cubes of side s.
    scene.boxes.push_back({c, Vec3(c.x() + s, c.y() + s, i == 0 ? hi.z() : lo.z() + s)});
  }
  return scene;
}

}  // namespace tavrine_sim

namespace tavrine_sim {

Scene corridor(double length, double width, double height, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> gap(2.0, 6.0), along(0.4, 1.6), depth(0.15, 0.5),
      tall(0.8, 2.2);
  Scene scene;
  const double half = width / 2;
  scene.halls.push_back({Vec3(-5.0, -half, 0.0), Vec3(length, half, height)});
  for (int side : {-1, 1}) {
    // The step runs from start to start. Its minimum of 2.0 exceeds the greatest unit length of
    // 1.6, so units along one wall cannot overlap.
    for (double x = -4.0 + gap(rng); x < length - 2.0; x += gap(rng)) {
      const double w = along(rng), d = depth(rng), h = tall(rng);
      const double y0 = side * half, y1 = side * (half - d);
      scene.boxes.push_back(
          {Vec3(x, std::min(y0, y1), 0.0), Vec3(x + w, std::max(y0, y1), std::min(h, height))});
    }
  }
  for (double x = -3.0; x < length - 1.0; x += gap(rng)) {
    scene.boxes.push_back({Vec3(x, -0.3, height - 0.15), Vec3(x + along(rng) * 0.8, 0.3, height)});
  }
  return scene;
}

Scene forest(double length, double lane, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> x(-20.0, length + 20.0), y(-25.0, 25.0),
      radius(0.12, 0.45), height(6.0, 20.0);
  Scene scene;
  scene.ground_z = 0.0;
  // About one trunk per 20 m².
  const auto trunks = static_cast<int>((length + 40.0) * 50.0 / 20.0);
  for (int i = 0; i < trunks; ++i) {
    const double px = x(rng), py = y(rng), r = radius(rng), h = height(rng);
    // Drops a trunk whose surface would reach into the lane, so fewer than the computed number
    // remain. The four draws come first, so a rejected trunk uses up as many as a kept one.
    if (std::abs(py) < lane + r) continue;
    scene.poles.push_back({px, py, r, 0.0, h});
  }
  return scene;
}

Scene yard(double half_x, double half_y, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Scene scene;
  scene.ground_z = 0.0;
  const double margin = 6.0;
  // Buildings on a ring around the yard, with gaps.
  const double X = half_x + margin, Y = half_y + margin;
  for (double x = -X; x < X;) {
    const double w = 6.0 + 8.0 * u(rng);
    for (int side : {-1, 1}) {
      const double d = 5.0 + 6.0 * u(rng), h = 4.0 + 12.0 * u(rng);
      const double y0 = side * (Y + 2.0 * u(rng)), y1 = y0 + side * d;
      scene.boxes.push_back({Vec3(x, std::min(y0, y1), 0.0), Vec3(x + w, std::max(y0, y1), h)});
    }
    x += w + 3.0 * u(rng);
  }
  for (double y = -Y; y < Y;) {
    const double w = 6.0 + 8.0 * u(rng);
    for (int side : {-1, 1}) {
      const double d = 5.0 + 6.0 * u(rng), h = 4.0 + 12.0 * u(rng);
      const double x0 = side * (X + 2.0 * u(rng)), x1 = x0 + side * d;
      scene.boxes.push_back({Vec3(std::min(x0, x1), y, 0.0), Vec3(std::max(x0, x1), y + w, h)});
    }
    y += w + 3.0 * u(rng);
  }
  // Poles and crates between the yard and the buildings.
  for (int i = 0; i < 40;) {
    const double px = X * (2.0 * u(rng) - 1.0), py = Y * (2.0 * u(rng) - 1.0);
    if (std::abs(px) < half_x + 1.0 && std::abs(py) < half_y + 1.0) continue;
    if (++i % 2 == 0) {
      scene.poles.push_back({px, py, 0.1 + 0.2 * u(rng), 0.0, 3.0 + 5.0 * u(rng)});
    } else {
      const double s = 0.5 + 1.0 * u(rng);
      scene.boxes.push_back({Vec3(px, py, 0.0), Vec3(px + s, py + s, s)});
    }
  }
  return scene;
}

}  // namespace tavrine_sim
