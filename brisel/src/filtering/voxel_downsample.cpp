#include "filtering/voxel_downsample.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "filtering/radix_sort.hpp"
#include "orvik/voxel_hash.hpp"
#include "platform/parallel.hpp"

namespace brisel {
namespace {

constexpr const char* kMapSpan = "filter_downsample/filter_map_down";
constexpr const char* kKeyedSortSpan = "filter_downsample/keyed_sort";
constexpr const char* kReduceSpan = "filter_downsample/medoid_reduce";
constexpr const char* kTimeSortSpan = "filter_downsample/timestamp_sort";
constexpr const char* kBypassSortSpan = "filter_downsample/bypass_sort";

// ((x - mx)² + (y - my)²) + (z - mz)² in single precision.
float squared_distance(const float mean[3], const ScanPoint& p) noexcept {
  const float dx = p.x - mean[0];
  const float dy = p.y - mean[1];
  const float dz = p.z - mean[2];
  return (dx * dx + dy * dy) + dz * dz;
}

// -1, 0 or 1 for a below, equal to (or unordered with) b.
int float_order(float a, float b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

// Runs `step` inside the span `name` of `timing`.
template <class Step>
platform::Status in_span(tavrine_core::TimingSet& timing, const char* name, Step&& step) {
  timing.start(name);
  step();
  return timing.stop(name);
}

}  // namespace

// The radix keys agree with time_less: time, x, y, z and intensity ranked
// as values, each deciding only between points equal in the earlier ones.
// The time goes first as a linear map of the list's time range onto 32 bits
// (monotone, so equal times share a value), which splits evenly where the
// rank of a float would split by exponent; the exact rank follows it.
void time_sort(std::vector<ScanPoint>& points) {
  double lo = INFINITY;
  double hi = -INFINITY;
  for (const ScanPoint& p : points) {  // NaN takes no part
    lo = std::min(lo, static_cast<double>(p.time));
    hi = std::max(hi, static_cast<double>(p.time));
  }
  constexpr double kTop = 4294967295.0;
  const double scale = hi > lo ? kTop / (hi - lo) : 0.0;
  const auto linear = [lo, scale](const ScanPoint& p) -> std::uint32_t {
    // Infinite or NaN products fail the comparisons and give 0 or the top.
    const double v = (static_cast<double>(p.time) - lo) * scale;
    if (!(v >= 0.0)) return 0;
    return v < kTop ? static_cast<std::uint32_t>(v) : 0xFFFFFFFFu;
  };
  radix_sort(
      std::span<ScanPoint>(points),
      [](const ScanPoint& a, const ScanPoint& b) { return time_less(a, b); }, linear,
      [](const ScanPoint& p) { return float_rank(p.time); },
      [](const ScanPoint& p) { return float_rank(p.x); },
      [](const ScanPoint& p) { return float_rank(p.y); },
      [](const ScanPoint& p) { return float_rank(p.z); },
      [](const ScanPoint& p) { return float_rank(p.intensity); });
}

// The radix keys are keyed_less itself: the signed key (its sign bit
// flipped), then the bit patterns of time, x, y, z and intensity.
void keyed_sort(std::vector<KeyedPoint>& keyed) {
  using detail::bits;
  radix_sort(
      std::span<KeyedPoint>(keyed),
      [](const KeyedPoint& a, const KeyedPoint& b) { return keyed_less(a, b); },
      [](const KeyedPoint& k) { return std::bit_cast<std::uint32_t>(k.key) ^ 0x80000000u; },
      [](const KeyedPoint& k) { return bits(k.point.time); },
      [](const KeyedPoint& k) { return bits(k.point.x); },
      [](const KeyedPoint& k) { return bits(k.point.y); },
      [](const KeyedPoint& k) { return bits(k.point.z); },
      [](const KeyedPoint& k) { return bits(k.point.intensity); });
}

void make_keyed(std::span<const ScanPoint> full, std::uint64_t point_skip, float leaf_size,
                std::vector<KeyedPoint>& keyed) {
  const std::size_t skip = point_skip <= 1 ? 1 : static_cast<std::size_t>(point_skip);
  const std::size_t count = full.size() / skip + (full.size() % skip != 0 ? 1 : 0);
  keyed.resize(count);
  const float inv_side = 1.0f / leaf_size;
  platform::parallel::for_each(count, [&](std::size_t j) {
    const ScanPoint& p = full[j * skip];
    keyed[j] = KeyedPoint{orvik::voxel_hash_scaled(p.x, p.y, p.z, inv_side), p};
  });
}

std::weak_ordering medoid_order(const float mean[3], const ScanPoint& a,
                                const ScanPoint& b) noexcept {
  int order = float_order(squared_distance(mean, a), squared_distance(mean, b));
  for (const auto field :
       {&ScanPoint::time, &ScanPoint::x, &ScanPoint::y, &ScanPoint::z, &ScanPoint::intensity}) {
    if (order != 0) break;
    order = float_order(a.*field, b.*field);
  }
  if (order < 0) return std::weak_ordering::less;
  return order > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

void medoid_reduce(std::span<const KeyedPoint> sorted, std::vector<ScanPoint>& out) {
  const std::size_t n = sorted.size();
  std::size_t begin = 0;
  while (begin < n) {
    const std::int32_t key = sorted[begin].key;
    std::size_t end = begin + 1;
    while (end < n && sorted[end].key == key) ++end;
    if (end - begin == 1) {
      out.push_back(sorted[begin].point);
    } else {
      // The mean in single precision, summed in list order: the keyed sort's
      // total order fixes that order, hence the rounding.
      float sum[3] = {0.0f, 0.0f, 0.0f};
      for (std::size_t k = begin; k < end; ++k) {
        sum[0] += sorted[k].point.x;
        sum[1] += sorted[k].point.y;
        sum[2] += sorted[k].point.z;
      }
      const auto count = static_cast<float>(end - begin);
      const float mean[3] = {sum[0] / count, sum[1] / count, sum[2] / count};
      // medoid_order(mean, best, c) > 0, with best's distance kept: the
      // distances decide unless they are equal or NaN.
      std::size_t best = begin;
      float best_distance = squared_distance(mean, sorted[begin].point);
      for (std::size_t k = begin + 1; k < end; ++k) {
        const float distance = squared_distance(mean, sorted[k].point);
        bool closer = distance < best_distance;
        if (!closer && !(best_distance < distance)) {
          closer = medoid_order(mean, sorted[best].point, sorted[k].point) > 0;
        }
        best = closer ? k : best;
        best_distance = closer ? distance : best_distance;
      }
      out.push_back(sorted[best].point);
    }
    begin = end;
  }
}

platform::Status keyed_branch(std::vector<KeyedPoint>& keyed, std::vector<ScanPoint>& out,
                              bool timed, tavrine_core::TimingSet& timing) {
  if (auto status = in_span(timing, kKeyedSortSpan, [&] { keyed_sort(keyed); }); !status) {
    return status;
  }
  if (auto status = in_span(timing, kReduceSpan, [&] { medoid_reduce(keyed, out); }); !status) {
    return status;
  }
  if (!timed) return {};
  return in_span(timing, kTimeSortSpan, [&] { time_sort(out); });
}

platform::Status bypass_branch(std::vector<ScanPoint>& full, bool timed,
                               tavrine_core::TimingSet& timing) {
  if (!timed) return {};
  return in_span(timing, kBypassSortSpan, [&] { time_sort(full); });
}

platform::Status keyed_downsample(std::span<const ScanPoint> full, std::uint64_t point_skip,
                                  float leaf_size, std::vector<KeyedPoint>& keyed,
                                  std::vector<ScanPoint>& out, bool timed,
                                  tavrine_core::TimingSet& timing) {
  auto status = in_span(timing, kMapSpan, [&] { make_keyed(full, point_skip, leaf_size, keyed); });
  if (!status) return status;
  return keyed_branch(keyed, out, timed, timing);
}

platform::Status keyed_and_bypass_downsample(std::vector<ScanPoint>& full, std::uint64_t point_skip,
                                             float leaf_size, std::vector<KeyedPoint>& keyed,
                                             std::vector<ScanPoint>& out, bool timed,
                                             tavrine_core::TimingSet& timing) {
  auto status = in_span(timing, kMapSpan, [&] { make_keyed(full, point_skip, leaf_size, keyed); });
  if (!status) return status;

  // The branches touch disjoint lists and timing sets.
  tavrine_core::TimingSet keyed_timing;
  tavrine_core::TimingSet bypass_timing;
  platform::Status keyed_status;
  platform::Status bypass_status;
  platform::parallel::join([&] { keyed_status = keyed_branch(keyed, out, timed, keyed_timing); },
                           [&] { bypass_status = bypass_branch(full, timed, bypass_timing); });
  if (!keyed_status) return keyed_status;
  if (!bypass_status) return bypass_status;
  timing.merge(keyed_timing);
  timing.merge(bypass_timing);
  return {};
}

}  // namespace brisel
