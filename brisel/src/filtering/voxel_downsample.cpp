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

namespace {

// The step between the points that are keyed: 0 and 1 key every point.
std::size_t stride(std::uint64_t point_skip) {
  return point_skip <= 1 ? 1 : static_cast<std::size_t>(point_skip);
}

// The signed key as an unsigned integer of the same order (sign bit flipped).
std::uint32_t key_rank(std::int32_t key) { return std::bit_cast<std::uint32_t>(key) ^ 0x80000000u; }

// The radix keys are keyed_less itself: the key's rank, then the bit
// patterns of time, x, y, z and intensity.
constexpr auto kKeyedKeys =
    std::make_tuple([](const KeyedPoint& k) { return key_rank(k.key); },
                    [](const KeyedPoint& k) { return detail::bits(k.point.time); },
                    [](const KeyedPoint& k) { return detail::bits(k.point.x); },
                    [](const KeyedPoint& k) { return detail::bits(k.point.y); },
                    [](const KeyedPoint& k) { return detail::bits(k.point.z); },
                    [](const KeyedPoint& k) { return detail::bits(k.point.intensity); });

constexpr auto kKeyedLess = [](const KeyedPoint& a, const KeyedPoint& b) {
  return keyed_less(a, b);
};

// The key ranks of every `skip`-th point of `full`, as make_keyed keys them.
void make_keys(std::span<const ScanPoint> full, std::uint64_t point_skip, float leaf_size,
               std::vector<std::uint32_t>& keys) {
  const std::size_t skip = stride(point_skip);
  keys.resize(full.size() / skip + (full.size() % skip != 0 ? 1 : 0));
  const float inv_side = 1.0f / leaf_size;
  platform::parallel::for_each(keys.size(), [&](std::size_t j) {
    const ScanPoint& p = full[j * skip];
    keys[j] = key_rank(orvik::voxel_hash_scaled(p.x, p.y, p.z, inv_side));
  });
}

// The keyed list of every `skip`-th point of `full` with the key ranks
// `keys`, written to `keyed` in keyed_less order. A long list takes its
// first radix pass on the pool straight from `full`: each chunk counts its
// digits, then scatters its points to its own slots of each bucket; the
// buckets are then sorted as keyed_sort sorts a run. A short list, or one of
// a single key, is laid out in order and left to keyed_sort.
void keyed_sort_from(std::span<const ScanPoint> full, std::uint64_t point_skip,
                     std::span<const std::uint32_t> keys, std::vector<KeyedPoint>& keyed) {
  const std::size_t skip = stride(point_skip);
  const std::size_t n = keys.size();
  keyed.resize(n);
  const auto keyed_at = [&](std::size_t j) {
    return KeyedPoint{std::bit_cast<std::int32_t>(keys[j] ^ 0x80000000u), full[j * skip]};
  };
  std::uint32_t same = ~std::uint32_t{0};
  std::uint32_t any = 0;
  if (n >= detail::kPoolRun) {
    for (const auto& [part_same, part_any] :
         detail::scan_chunks(n, std::pair(same, any),
                             [&](std::size_t first, std::size_t count,
                                 std::pair<std::uint32_t, std::uint32_t>&bits) {
                               for (std::size_t i = first; i < first + count; ++i) {
                                 bits.first &= keys[i];
                                 bits.second |= keys[i];
                               }
                             })) {
      same &= part_same;
      any |= part_any;
    }
  }
  const std::uint32_t differ = same ^ any;
  if (n < detail::kPoolRun || differ == 0) {
    platform::parallel::for_each(n, [&](std::size_t j) { keyed[j] = keyed_at(j); });
    keyed_sort(keyed);
    return;
  }
  // The digit as radix_sort_from takes it: 8 bits from the highest differing.
  const auto top = static_cast<unsigned>(std::bit_width(differ));
  const unsigned shift = top < detail::kDigitBits ? 0 : top - detail::kDigitBits;
  const std::uint32_t mask = detail::kDigits - 1;
  struct Chunk {
    std::size_t first = 0;
    std::size_t count = 0;
    std::array<std::size_t, detail::kDigits> slot{};  // counts, then next slots
  };
  std::vector<Chunk> chunks =
      detail::scan_chunks(n, Chunk{}, [&](std::size_t first, std::size_t count, Chunk& chunk) {
        chunk.first = first;
        chunk.count = count;
        for (std::size_t i = first; i < first + count; ++i) ++chunk.slot[(keys[i] >> shift) & mask];
      });
  std::array<std::size_t, detail::kDigits + 1> start{};
  std::size_t next = 0;
  for (std::size_t d = 0; d < detail::kDigits; ++d) {
    start[d] = next;
    for (Chunk& chunk : chunks) next += std::exchange(chunk.slot[d], next);
  }
  start[detail::kDigits] = n;
  platform::parallel::for_each(chunks.size(), [&](std::size_t c) {
    Chunk& chunk = chunks[c];
    for (std::size_t i = chunk.first; i < chunk.first + chunk.count; ++i) {
      keyed[chunk.slot[(keys[i] >> shift) & mask]++] = keyed_at(i);
    }
  });
  std::vector<std::uint8_t> ids(n);
  platform::parallel::for_each(detail::kDigits, [&](std::size_t d) {
    const std::size_t size = start[d + 1] - start[d];
    if (size < 2) return;
    const std::span<KeyedPoint> bucket = std::span<KeyedPoint>(keyed).subspan(start[d], size);
    const std::span<std::uint8_t> bucket_ids = std::span<std::uint8_t>(ids).subspan(start[d], size);
    if (shift == 0) {
      detail::radix_sort_from<1>(bucket, bucket_ids, kKeyedLess, kKeyedKeys, detail::SortByLess{});
    } else {
      detail::radix_sort_from<0>(bucket, bucket_ids, kKeyedLess, kKeyedKeys, detail::SortByLess{});
    }
  });
}

}  // namespace

void keyed_sort(std::vector<KeyedPoint>& keyed) {
  std::apply(
      [&](const auto&... keys) { radix_sort(std::span<KeyedPoint>(keyed), kKeyedLess, keys...); },
      kKeyedKeys);
}

void make_keyed(std::span<const ScanPoint> full, std::uint64_t point_skip, float leaf_size,
                std::vector<KeyedPoint>& keyed) {
  const std::size_t skip = stride(point_skip);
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

// Keying (span kMapSpan in `map_timing`), then the keyed sort (span
// kKeyedSortSpan in `sort_timing`) of every `point_skip`-th point of `full`
// into `keyed`. The keys wait between the two in storage kept by the thread
// from cloud to cloud.
platform::Status keyed_sorted(std::span<const ScanPoint> full, std::uint64_t point_skip,
                              float leaf_size, std::vector<KeyedPoint>& keyed,
                              tavrine_core::TimingSet& map_timing,
                              tavrine_core::TimingSet& sort_timing) {
  thread_local std::vector<std::uint32_t> keys;
  auto status =
      in_span(map_timing, kMapSpan, [&] { make_keys(full, point_skip, leaf_size, keys); });
  if (!status) return status;
  return in_span(sort_timing, kKeyedSortSpan,
                 [&] { keyed_sort_from(full, point_skip, keys, keyed); });
}

}  // namespace

platform::Status bypass_branch(std::vector<ScanPoint>& full, bool timed,
                               tavrine_core::TimingSet& timing) {
  if (!timed) return {};
  return in_span(timing, kBypassSortSpan, [&] { time_sort(full); });
}

platform::Status keyed_downsample(std::span<const ScanPoint> full, std::uint64_t point_skip,
                                  float leaf_size, std::vector<KeyedPoint>& keyed,
                                  std::vector<ScanPoint>& out, bool timed,
                                  tavrine_core::TimingSet& timing) {
  auto status = keyed_sorted(full, point_skip, leaf_size, keyed, timing, timing);
  if (!status) return status;
  return reduce_branch(keyed, out, timed, timing);
}

platform::Status keyed_and_bypass_downsample(std::vector<ScanPoint>& full, std::uint64_t point_skip,
                                             float leaf_size, std::vector<KeyedPoint>& keyed,
                                             std::vector<ScanPoint>& out, bool timed,
                                             tavrine_core::TimingSet& timing) {
  // The keyed branch's sort runs first, on the whole pool; the rest of it
  // (the medoid reduction, one pass on one thread) then overlaps the full
  // cloud's sort. The two touch disjoint lists and timing sets.
  tavrine_core::TimingSet keyed_timing;
  tavrine_core::TimingSet bypass_timing;
  auto status = keyed_sorted(full, point_skip, leaf_size, keyed, timing, keyed_timing);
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
