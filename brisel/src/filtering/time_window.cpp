#include "filtering/time_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace brisel {
namespace {

// How far the window [s, s + kScanTimeWindow] lies from time 0: 0 when it
// holds it.
double distance_from_zero(double s) {
  if (s > 0.0) return s;
  const double end = s + kScanTimeWindow;
  return end < 0.0 ? -end : 0.0;
}

}  // namespace

void keep_scan_time_window(std::vector<ScanPoint>& points, std::vector<float>& times) {
  if (points.empty()) return;
  float lo = points.front().time;
  float hi = lo;
  for (const ScanPoint& p : points) {
    lo = std::min(lo, p.time);
    hi = std::max(hi, p.time);
  }
  // Compared in double precision: the difference of two floats is exact there.
  if (double{hi} - double{lo} <= kScanTimeWindow) return;

  times.resize(points.size());
  std::transform(points.begin(), points.end(), times.begin(),
                 [](const ScanPoint& p) { return p.time; });
  std::sort(times.begin(), times.end());
  // Two pointers: for each first time s = times[i], times[i, j) lie within
  // the window that starts at s.
  std::size_t best = 0;
  std::size_t best_count = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  std::size_t j = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double s = times[i];
    j = std::max(j, i);
    while (j < times.size() && double{times[j]} - s <= kScanTimeWindow) ++j;
    const std::size_t count = j - i;
    const double distance = distance_from_zero(s);
    if (count > best_count || (count == best_count && distance < best_distance)) {
      best = i;
      best_count = count;
      best_distance = distance;
    }
  }
  const double start = times[best];
  std::erase_if(points, [start](const ScanPoint& p) {
    const double t = p.time;
    return !(t >= start && t - start <= kScanTimeWindow);
  });
}

}  // namespace brisel
