#include "filtering/voxel_downsample.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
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

std::uint32_t x_rank(const ScanPoint& p) { return float_rank(p.x); }
std::uint32_t y_rank(const ScanPoint& p) { return float_rank(p.y); }
std::uint32_t z_rank(const ScanPoint& p) { return float_rank(p.z); }
std::uint32_t intensity_rank(const ScanPoint& p) { return float_rank(p.intensity); }

// Sorts `words` ascending with `spare` as room for as many: fours sorted by
// a compare-exchange network, then merges of doubling width in which each
// step selects rather than branches, so that input in random order costs
// no mispredicted branches.
void merge_sort(std::span<std::uint64_t> words, std::span<std::uint64_t> spare) {
  const std::size_t m = words.size();
  std::uint64_t* from = words.data();
  std::uint64_t* to = spare.data();
  const auto exchange = [](std::uint64_t& a, std::uint64_t& b) {
    const std::uint64_t low = std::min(a, b);
    b = std::max(a, b);
    a = low;
  };
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    exchange(from[i], from[i + 1]);
    exchange(from[i + 2], from[i + 3]);
    exchange(from[i], from[i + 2]);
    exchange(from[i + 1], from[i + 3]);
    exchange(from[i + 1], from[i + 2]);
  }
  detail::insertion_sort(words.subspan(i), std::less<std::uint64_t>());
  for (std::size_t width = 4; width < m; width *= 2) {
    for (std::size_t lo = 0; lo < m; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, m);
      const std::size_t hi = std::min(lo + 2 * width, m);
      std::size_t p = lo;
      std::size_t q = mid;
      std::size_t k = lo;
      while (p < mid && q < hi) {
        const std::uint64_t a = from[p];
        const std::uint64_t b = from[q];
        const bool take_b = b < a;
        to[k++] = take_b ? b : a;
        q += take_b ? 1 : 0;
        p += take_b ? 0 : 1;
      }
      k = static_cast<std::size_t>(std::copy(from + p, from + mid, to + k) - to);
      std::copy(from + q, from + hi, to + k);
    }
    std::swap(from, to);
  }
  if (from != words.data()) std::copy_n(from, m, words.data());
}

// Tag of merge_sort's spare room in the scratch.
struct MergeSpare;

// Sorts a run of points of one time into time_less order. A run that fits
// the scratch is ordered as 64-bit words, x's rank above the point's index
// in the run, so that each comparison is one integer compare; the rare
// words of equal x are then put in order by `less` on their points, and
// the points move once, through the scratch. A longer run is left to the
// radix sort on x, y, z and intensity (`ids`: its working storage).
struct SortEqualTimes {
  template <class Less>
  void operator()(std::span<ScanPoint> run, std::span<std::uint8_t> ids, const Less& less) const {
    const std::size_t m = run.size();
    if (m > detail::kScratchRun) {
      detail::radix_sort_from<0>(run, ids, less,
                                 std::make_tuple(x_rank, y_rank, z_rank, intensity_rank),
                                 detail::SortByLess{});
      return;
    }
    const std::span<std::uint64_t> words =
        detail::thread_scratch<std::uint64_t, SortEqualTimes>().first(m);
    for (std::size_t i = 0; i < m; ++i) words[i] = std::uint64_t{x_rank(run[i])} << 32 | i;
    merge_sort(words, detail::thread_scratch<std::uint64_t, MergeSpare>().first(m));
    const auto x_of = [](std::uint64_t word) { return word >> 32; };
    const auto point_of = [&](std::uint64_t word) -> const ScanPoint& {
      return run[static_cast<std::uint32_t>(word)];
    };
    for (std::size_t i = 0; i < m;) {
      std::size_t j = i + 1;
      while (j < m && x_of(words[j]) == x_of(words[i])) ++j;
      if (j - i > 1) {
        std::sort(words.begin() + static_cast<std::ptrdiff_t>(i),
                  words.begin() + static_cast<std::ptrdiff_t>(j),
                  [&](std::uint64_t a, std::uint64_t b) { return less(point_of(a), point_of(b)); });
      }
      i = j;
    }
    const std::span<ScanPoint> moved = detail::thread_scratch<ScanPoint, SortEqualTimes>();
    for (std::size_t i = 0; i < m; ++i) moved[i] = point_of(words[i]);
    std::copy_n(moved.begin(), m, run.begin());
  }
};

// Points per chunk of the parallel sort of equal-time runs.
constexpr std::size_t kRunChunk = std::size_t{1} << 14;

// When the times of `points` already ascend (no NaN, none below the one
// before it), as in a cloud gathered column by column, sorts each run of
// equal times into time_less order, the runs spread over the worker pool,
// and returns true. Otherwise returns false and leaves `points` as it was.
bool sort_within_equal_times(std::span<ScanPoint> points) {
  const std::size_t n = points.size();
  const std::size_t chunks = (n + kRunChunk - 1) / kRunChunk;
  std::vector<char> ascending(chunks, 1);
  // Each chunk checks its pairs, the pair across its start included.
  platform::parallel::for_each(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kRunChunk);
    for (std::size_t i = std::max<std::size_t>(c * kRunChunk, 1); i < end; ++i) {
      if (!(points[i - 1].time <= points[i].time)) {
        ascending[c] = 0;
        return;
      }
    }
  });
  if (std::find(ascending.begin(), ascending.end(), 0) != ascending.end()) return false;
  // A run belongs to the chunk in which it starts, so the chunks' runs are
  // disjoint; the result does not depend on which thread sorts which run.
  platform::parallel::for_each(chunks, [&](std::size_t c) {
    std::size_t begin = c * kRunChunk;
    const std::size_t end = std::min(n, begin + kRunChunk);
    while (begin > 0 && begin < end && points[begin - 1].time == points[begin].time) ++begin;
    std::vector<std::uint8_t> ids;  // only a run too long for the scratch uses it
    while (begin < end) {
      std::size_t stop = begin + 1;
      while (stop < n && points[stop].time == points[begin].time) ++stop;
      const std::span<ScanPoint> run = points.subspan(begin, stop - begin);
      if (run.size() <= detail::kInsertionRun) {
        detail::insertion_sort(run, time_less);
      } else {
        if (run.size() > detail::kScratchRun) ids.resize(run.size());
        SortEqualTimes{}(run, std::span<std::uint8_t>(ids.data(), ids.size()), time_less);
      }
      begin = stop;
    }
  });
  return true;
}

}  // namespace

// Lists whose times already ascend only need their runs of equal time put
// in order. Otherwise the radix keys agree with time_less on the time: the
// time first as a linear map of the list's time range onto 32 bits
// (monotone, so equal times share a value), which splits evenly where the
// rank of a float would split by exponent, then the exact rank; the runs of
// one time that this leaves go to SortEqualTimes.
void time_sort(std::vector<ScanPoint>& points) {
  if (std::is_sorted(points.begin(), points.end(), time_less)) return;
  if (sort_within_equal_times(points)) return;
  float lo = INFINITY;
  float hi = -INFINITY;
  for (const ScanPoint& p : points) {  // NaN fails both tests
    lo = p.time < lo ? p.time : lo;
    hi = p.time > hi ? p.time : hi;
  }
  // Single precision: every step below rounds monotonically, so a later
  // time never maps below an earlier one.
  constexpr float kTop = 4294967296.0f;  // 2^32
  const float scale = hi > lo ? static_cast<float>(4294967040.0 / (double{hi} - double{lo})) : 0.0f;
  const auto linear = [lo, scale](const ScanPoint& p) -> std::uint32_t {
    // Infinite or NaN products fail the comparisons and give 0 or the top.
    const float v = (p.time - lo) * scale;
    if (!(v >= 0.0f)) return 0;
    return v < kTop ? static_cast<std::uint32_t>(v) : 0xFFFFFFFFu;
  };
  radix_sort_then(
      std::span<ScanPoint>(points),
      [](const ScanPoint& a, const ScanPoint& b) { return time_less(a, b); }, SortEqualTimes{},
      linear, [](const ScanPoint& p) { return float_rank(p.time); });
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

namespace {

// The keyed branch after its sort: the medoid reduction and, when `timed`,
// the time sort of `out`.
platform::Status reduce_branch(std::span<const KeyedPoint> sorted, std::vector<ScanPoint>& out,
                               bool timed, tavrine_core::TimingSet& timing) {
  if (auto status = in_span(timing, kReduceSpan, [&] { medoid_reduce(sorted, out); }); !status) {
    return status;
  }
  if (!timed) return {};
  return in_span(timing, kTimeSortSpan, [&] { time_sort(out); });
}

}  // namespace

platform::Status keyed_branch(std::vector<KeyedPoint>& keyed, std::vector<ScanPoint>& out,
                              bool timed, tavrine_core::TimingSet& timing) {
  if (auto status = in_span(timing, kKeyedSortSpan, [&] { keyed_sort(keyed); }); !status) {
    return status;
  }
  return reduce_branch(keyed, out, timed, timing);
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

  // The keyed branch's sort runs first, on the whole pool; the rest of it
  // (the medoid reduction, one pass on one thread) then overlaps the full
  // cloud's sort. The two touch disjoint lists and timing sets.
  tavrine_core::TimingSet keyed_timing;
  tavrine_core::TimingSet bypass_timing;
  status = in_span(keyed_timing, kKeyedSortSpan, [&] { keyed_sort(keyed); });
  if (!status) return status;
  platform::Status keyed_status;
  platform::Status bypass_status;
  platform::parallel::join([&] { keyed_status = reduce_branch(keyed, out, timed, keyed_timing); },
                           [&] { bypass_status = bypass_branch(full, timed, bypass_timing); });
  if (!keyed_status) return keyed_status;
  if (!bypass_status) return bypass_status;
  timing.merge(keyed_timing);
  timing.merge(bypass_timing);
  return {};
}

}  // namespace brisel
