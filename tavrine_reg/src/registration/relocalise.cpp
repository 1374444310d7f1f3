#include "registration/relocalise.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"

namespace tavrine_reg {
namespace {

// Points of the scan the candidates are scored with.
constexpr std::size_t kSamplePoints = 256;
// Grid spacings of the three passes (m, rad). The first covers the
// prediction's spread; each later one searches ±1 of its own steps around
// the best of the pass before.
constexpr double kSpacing[3] = {1.0, 0.5, 0.25};
constexpr double kHeadingSpacing[3] = {0.1, 0.05, 0.025};
// The score's tolerance per pass (m), at least the map's resolution: about
// how far a candidate of the pass may lie from the truth, so that the truth's
// neighbourhood scores well even where no candidate hits it.
constexpr double kTolerance[3] = {1.0, 0.5, 0.25};
constexpr int kFinalPass = 2;
// A candidate must score this much above the prediction to be tried.
constexpr double kClearlyBetter = 1.2;

struct Candidate {
  Vec3 offset = Vec3::Zero();  // world, m
  double heading = 0.0;        // about `up`, rad
};

struct Search {
  std::vector<Vec3> imu_points;  // the sample, IMU frame
  Mat3 R;                        // predicted attitude
  Vec3 position;                 // predicted IMU origin
  Vec3 up;                       // unit, against gravity
  Vec3 across1, across2;         // unit, horizontal
  const orvik::LocalMap* map = nullptr;

  // Σ max(0, 1 − |r|/τ) over the sample, r the distance of a moved point to
  // the plane the map fits around it and τ the pass's tolerance: every point
  // within reach of its plane counts, the nearer the more.
  double score(const Candidate& c, int pass) const {
    const double tolerance = std::max(kTolerance[pass], static_cast<double>(map->resolution()));
    const Mat3 turn = Eigen::AngleAxisd(c.heading, up).toRotationMatrix() * R;
    double sum = 0.0;
    for (const Vec3& p : imu_points) {
      const Eigen::Vector3f w = (turn * p + position + c.offset).cast<float>();
      const orvik::PlaneFit plane = map->plane_query(w);
      if (!plane.found) continue;
      const double r = std::abs(static_cast<double>(plane.normal.dot(w) + plane.d));
      sum += std::max(0.0, 1.0 - r / tolerance);
    }
    return sum;
  }

  // Each candidate's score, in candidate order whatever the thread count.
  std::vector<double> scores(const std::vector<Candidate>& candidates, int pass) const {
    return platform::parallel::map(candidates.size(),
                                   [&](std::size_t c) { return score(candidates[c], pass); });
  }
};

// A grid of candidates around a centre: ±steps of the pass's spacings.
struct Grid {
  int steps1 = 0, steps2 = 0, steps_up = 0, steps_heading = 0;
  int pass = 0;

  bool empty() const { return steps1 + steps2 + steps_up + steps_heading == 0; }

  std::vector<Candidate> around(const Search& search, const Candidate& centre) const {
    const double h = kSpacing[pass];
    const double a = kHeadingSpacing[pass];
    std::vector<Candidate> out;
    for (int k = -steps_heading; k <= steps_heading; ++k) {
      for (int i = -steps1; i <= steps1; ++i) {
        for (int j = -steps2; j <= steps2; ++j) {
          for (int u = -steps_up; u <= steps_up; ++u) {
            Candidate c = centre;
            c.offset += h * (i * search.across1 + j * search.across2 + u * search.up);
            c.heading += a * k;
            out.push_back(c);
          }
        }
      }
    }
    return out;
  }
};

// Coarse steps k with |k·spacing| <= min(spread, reach).
int steps_within(double spread, double reach, double spacing) {
  const double r = std::min(spread, reach);
  return r > 0.0 ? static_cast<int>(std::floor(r / spacing)) : 0;
}

// The standard deviation of `block` along the unit `direction`.
double spread(const Mat3& block, const Vec3& direction) {
  const double variance = direction.dot(block * direction);
  return variance > 0.0 && std::isfinite(variance) ? std::sqrt(variance) : 0.0;
}

}  // namespace

std::vector<NominalState> returning_starts(std::span<const brisel::ScanPoint> points,
                                           const NominalState& x, const Mat24& P,
                                           const orvik::LocalMap& map) {
  const double g = x.gravity.norm();
  if (points.empty() || map.used() == 0 || !(g > 0.0) || !std::isfinite(g)) return {};
  Search search;
  search.R = x.attitude.toRotationMatrix();
  search.position = x.position;
  search.up = -x.gravity / g;
  search.across1 = search.up.unitOrthogonal();
  search.across2 = search.up.cross(search.across1);
  search.map = &map;
  const Mat3 R_ext = x.extrinsic_rotation.toRotationMatrix();
  const std::size_t stride = std::max<std::size_t>(1, points.size() / kSamplePoints);
  for (std::size_t i = 0; i < points.size(); i += stride) {
    const Vec3 p(points[i].x, points[i].y, points[i].z);
    search.imu_points.push_back(R_ext * p + x.extrinsic_translation);
  }

  // Three standard deviations of the prediction, within the reaches. The
  // attitude error is in the body frame: its heading part is up·R·δθ.
  const Mat3 P_position = P.block<3, 3>(slot::kPosition, slot::kPosition);
  const Mat3 P_attitude = P.block<3, 3>(slot::kAttitude, slot::kAttitude);
  const Grid coarse{
      .steps1 =
          steps_within(3.0 * spread(P_position, search.across1), kReachHorizontal, kSpacing[0]),
      .steps2 =
          steps_within(3.0 * spread(P_position, search.across2), kReachHorizontal, kSpacing[0]),
      .steps_up = steps_within(3.0 * spread(P_position, search.up), kReachVertical, kSpacing[0]),
      .steps_heading = steps_within(3.0 * spread(P_attitude, search.R.transpose() * search.up),
                                    kReachHeading, kHeadingSpacing[0]),
      .pass = 0};
  // The prediction itself is refined as well: a heading drifted further
  // than the covariance admits lies within the fine grids' steps.
  std::vector<Candidate> picked{Candidate{}};
  if (!coarse.empty()) {
    const std::vector<Candidate> first = coarse.around(search, Candidate{});
    const std::vector<double> first_scores = search.scores(first, 0);
    // The best of the coarse grid, each more than a step from those before.
    std::vector<std::size_t> order(first.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return first_scores[a] > first_scores[b];
    });
    for (std::size_t i : order) {
      if (picked.size() > kReturningStarts) break;
      const bool apart = std::all_of(picked.begin(), picked.end(), [&](const Candidate& c) {
        return (c.offset - first[i].offset).norm() > 1.5 * kSpacing[0] ||
               std::abs(c.heading - first[i].heading) > 1.5 * kHeadingSpacing[0];
      });
      if (apart) picked.push_back(first[i]);
    }
  }
  const Grid fine{.steps1 = 1, .steps2 = 1, .steps_up = 1, .steps_heading = 1, .pass = 1};
  const double bar = kClearlyBetter * search.score(Candidate{}, kFinalPass);
  std::vector<std::pair<double, Candidate>> refined;
  for (Candidate best : picked) {
    for (int pass = 1; pass < 3; ++pass) {
      Grid grid = fine;
      grid.pass = pass;
      const std::vector<Candidate> candidates = grid.around(search, best);
      const std::vector<double> scores = search.scores(candidates, pass);
      // The first of the best in the fixed candidate order.
      best = candidates[static_cast<std::size_t>(std::max_element(scores.begin(), scores.end()) -
                                                 scores.begin())];
    }
    const double score = search.score(best, kFinalPass);
    if (score > bar) refined.emplace_back(score, best);
  }
  std::stable_sort(refined.begin(), refined.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<NominalState> starts;
  for (const auto& [score, c] : refined) {
    NominalState start = x;
    start.position += c.offset;
    start.attitude =
        with_nonnegative_w(Quat(Eigen::AngleAxisd(c.heading, search.up) * x.attitude).normalized());
    starts.push_back(start);
  }
  return starts;
}

}  // namespace tavrine_reg
