#pragma once

// An in-place, unstable sort for the downsampler's long lists: most-
// significant-first bucket partitions on numeric fields of the items, then a
// comparison sort of the short runs that remain. The buckets are a linear map
// of each field's value range, so clustered values (voxel keys, point times)
// split evenly. Besides the items it keeps one byte per item, the bucket of
// each, so that moving an item never waits for the load of the next one.
//
// The result is the one order of `less`: `less` must be a total order (items
// it cannot tell apart are identical), and each field must agree with it
// (for items equal in every earlier field, a smaller field value means
// `less`). The order therefore never depends on the number of threads.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"

namespace brisel {
namespace detail {

// Runs this short are left to the comparison sort.
inline constexpr std::size_t kShortRun = 16;
// Buckets per partition (one byte each; fewer for shorter ranges): their
// heads stay in the first-level cache.
inline constexpr std::size_t kBuckets = 256;
// Partitions of one field that leave one bucket holding nearly everything
// (values spread over many orders of magnitude) end after this many levels.
inline constexpr int kMaxLevels = 8;
// Items per chunk of the parallel scans of a top-level partition.
inline constexpr std::size_t kScanChunk = 16384;

using Counts = std::array<std::size_t, kBuckets>;

// Lowest and highest value of `field` over `items`; NaN values are skipped.
template <class T, class Field>
std::pair<double, double> value_range(std::span<const T> items, const Field& field) {
  double lo = field(items[0]);
  double hi = lo;
  for (const T& item : items) {
    const double v = field(item);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  return {lo, hi};
}

// Writes each item's bucket to `ids` and adds the items per bucket to
// `counts`.
template <class T, class Bucket>
void assign_buckets(std::span<const T> items, std::span<std::uint8_t> ids, const Bucket& bucket_of,
                    std::size_t* counts) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t b = bucket_of(items[i]);
    ids[i] = static_cast<std::uint8_t>(b);
    ++counts[b];
  }
}

template <std::size_t K, class T, class Less, class Fields>
void bucket_sort_from(std::span<T> items, std::span<std::uint8_t> ids, const Less& less,
                      const Fields& fields, int level, bool parallel) {
  const std::size_t n = items.size();
  if constexpr (K == std::tuple_size_v<Fields>) {
    std::sort(items.begin(), items.end(), less);
  } else {
    if (n <= kShortRun || level >= kMaxLevels) {
      std::sort(items.begin(), items.end(), less);
      return;
    }
    const auto& field = std::get<K>(fields);
    const std::size_t chunks = parallel ? (n + kScanChunk - 1) / kScanChunk : 1;
    const auto chunk = [&](auto span, std::size_t c) {
      const std::size_t begin = c * (n / chunks) + std::min(c, n % chunks);
      return span.subspan(begin, n / chunks + (c < n % chunks ? 1 : 0));
    };

    std::pair<double, double> range;
    if (parallel) {
      std::vector<std::pair<double, double>> ranges(chunks);
      platform::parallel::for_each(chunks, [&](std::size_t c) {
        ranges[c] = value_range(chunk(std::span<const T>(items), c), field);
      });
      range = ranges[0];
      for (const auto& [lo, hi] : ranges) {
        range.first = lo < range.first ? lo : range.first;
        range.second = hi > range.second ? hi : range.second;
      }
    } else {
      range = value_range(std::span<const T>(items), field);
    }
    const auto [lo, hi] = range;
    if (!(lo < hi)) {  // all equal in this field: the next one decides
      bucket_sort_from<K + 1>(items, ids, less, fields, 0, parallel);
      return;
    }
    const double width = hi - lo;
    if (!std::isfinite(width)) {
      std::sort(items.begin(), items.end(), less);
      return;
    }
    const std::size_t buckets = std::min(n, kBuckets);
    // Monotone in the value: (v - lo) >= 0, scaled and truncated.
    const double scale = static_cast<double>(buckets) / width;
    const auto bucket_of = [&](const T& item) -> std::size_t {
      const double x = (field(item) - lo) * scale;
      return x < static_cast<double>(buckets - 1) ? static_cast<std::size_t>(x) : buckets - 1;
    };

    // start[b] is where bucket b begins once the counts are summed up.
    std::array<std::size_t, kBuckets + 1> start;
    std::fill_n(start.begin(), buckets + 1, std::size_t{0});
    if (parallel) {
      std::vector<Counts> counts(chunks, Counts{});
      platform::parallel::for_each(chunks, [&](std::size_t c) {
        assign_buckets(chunk(std::span<const T>(items), c), chunk(ids, c), bucket_of,
                       counts[c].data());
      });
      for (const Counts& part : counts) {
        for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += part[b];
      }
    } else {
      assign_buckets(std::span<const T>(items), ids, bucket_of, start.data() + 1);
    }
    for (std::size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];

    // Cycle each misplaced item to the next free slot of its bucket.
    Counts head;
    std::copy(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(buckets), head.begin());
    for (std::size_t b = 0; b < buckets; ++b) {
      for (std::size_t h = head[b]; h < start[b + 1]; h = ++head[b]) {
        for (std::size_t target = ids[h]; target != b; target = ids[h]) {
          const std::size_t slot = head[target]++;
          using std::swap;
          swap(items[h], items[slot]);
          swap(ids[h], ids[slot]);
        }
      }
    }

    const auto sort_bucket = [&](std::size_t b) {
      const std::size_t size = start[b + 1] - start[b];
      if (size < 2) return;
      bucket_sort_from<K>(items.subspan(start[b], size), ids.subspan(start[b], size), less, fields,
                          level + 1, false);
    };
    if (parallel) {
      platform::parallel::for_each(buckets, sort_bucket);
    } else {
      for (std::size_t b = 0; b < buckets; ++b) sort_bucket(b);
    }
  }
}

}  // namespace detail

/// Sorts `items` in place into the order `less`, using `fields...` (each a
/// function of an item returning a double) as successive bucket keys. The
/// first partition and the runs it leaves are sorted on the worker pool.
template <class T, class Less, class... Fields>
void bucket_sort(std::span<T> items, const Less& less, const Fields&... fields) {
  // Clouds published in firing order arrive sorted by time; any other list
  // stops this scan at its first inversion.
  if (std::is_sorted(items.begin(), items.end(), less)) return;
  std::vector<std::uint8_t> ids(items.size());
  detail::bucket_sort_from<0>(items, std::span<std::uint8_t>(ids), less,
                              std::tuple<const Fields&...>(fields...), 0, true);
}

}  // namespace brisel
