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
  double t0 = -kInf, t1 = kInf;
  for (int a = 0; a < 3; ++a) {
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

double Scene::cast(const Vec3& origin, const Vec3& direction) const noexcept {
  double best = kInf;
  if (direction.z() < -1e-12 && origin.z() > ground_z) {
    best = (ground_z - origin.z()) / direction.z();
  }
  for (const Box& b : boxes) {
    const auto [t0, t1] = slab(b.lo, b.hi, origin, direction);
    if (t0 <= t1 && t0 > kEps) best = std::min(best, t0);
  }
  for (const Hall& h : halls) {
    const auto [t0, t1] = slab(h.lo, h.hi, origin, direction);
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
      const double y0 = side * near, y1 = side * (near + deep);
      scene.boxes.push_back(
          {Vec3(x, std::min(y0, y1), 0.0), Vec3(x + w, std::max(y0, y1), height(rng))});
      x += w + gap(rng);
    }
    for (double x = -15.0; x < length + 15.0; x += 12.0) {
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
    scene.boxes.push_back({c, Vec3(c.x() + s, c.y() + s, i == 0 ? hi.z() : lo.z() + s)});
  }
  return scene;
}

}  // namespace tavrine_sim
