#pragma once

// An in-place, unstable sort for the downsampler's long lists: a most-
// significant-digit radix sort (American flag style) over a sequence of
// 32-bit keys of the items, with an insertion sort for the short runs that
// remain. Each pass takes its 8-bit digit at the highest bit where the run's
// keys differ, so clustered values (voxel keys, point times a few exponents
// wide) split evenly and no pass is spent on bits that every item shares.
//
// The result is the one order of `less`: `less` must be a total order (items
// it cannot tell apart are identical), and each key must agree with it (for
// items equal in every earlier key, a smaller key means `less`, and `less`
// never puts a larger key first). The order therefore never depends on the
// number of threads.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/parallel.hpp"

namespace brisel {

/// A float's rank among floats as an unsigned integer: a < b gives a smaller
/// rank, 0 and -0 the same one. NaN ranks beyond the infinities of its sign.
inline std::uint32_t float_rank(float value) noexcept {
  // Adding +0 turns -0 into +0 and leaves every other value as it is.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value + 0.0f);
  // Negative values: every bit flipped (larger magnitude, smaller rank);
  // positive values: above all negative ones.
  const std::uint32_t flip = (0u - (bits >> 31)) | 0x80000000u;
  return bits ^ flip;
}

namespace detail {

// Runs this short are left to the insertion sort.
inline constexpr std::size_t kInsertionRun = 24;
// Runs up to this long are partitioned through a scratch buffer of this
// many items (a few tens of kilobytes, in the first-level cache) instead of
// in place: a straight pass with no branch on where each item goes.
inline constexpr std::size_t kScratchRun = 4096;
// Runs at least this long scan and sort their buckets on the worker pool.
inline constexpr std::size_t kPoolRun = std::size_t{1} << 15;
// Items per chunk of the parallel scans.
inline constexpr std::size_t kScanChunk = std::size_t{1} << 14;
// Bits per digit at most, and buckets per pass at most.
inline constexpr unsigned kDigitBits = 8;
inline constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;

// Scratch for the partitions of short runs, one per thread and item type.
// Only a run sorted on one thread uses it (runs long enough to go to the
// pool never do), and each use ends before the run's buckets are sorted, so
// no two uses overlap. Other users name a `Tag` of their own.
template <class T, class Tag = void>
std::span<T> thread_scratch() {
  thread_local std::vector<T> scratch(kScratchRun);
  return std::span<T>(scratch);
}

template <class T, class Less>
void insertion_sort(std::span<T> items, const Less& less) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (!less(items[i], items[i - 1])) continue;
    T item = items[i];
    std::size_t j = i;
    do {
      items[j] = items[j - 1];
      --j;
    } while (j > 0 && less(item, items[j - 1]));
    items[j] = item;
  }
}

// Calls `scan(first, count, part)` over `n` items in chunks on the pool,
// each chunk with its own `part`, and returns the parts in chunk order.
template <class R, class Scan>
std::vector<R> scan_chunks(std::size_t n, const R& identity, const Scan& scan) {
  const std::size_t chunks = (n + kScanChunk - 1) / kScanChunk;
  std::vector<R> parts(chunks, identity);
  platform::parallel::for_each(chunks, [&](std::size_t c) {
    const std::size_t first = c * (n / chunks) + std::min(c, n % chunks);
    scan(first, n / chunks + (c < n % chunks ? 1 : 0), parts[c]);
  });
  return parts;
}

// The last resort for a run equal in every key: `less` decides alone.
struct SortByLess {
  template <class T, class Less>
  void operator()(std::span<T> items, std::span<std::uint8_t>, const Less& less) const {
    std::sort(items.begin(), items.end(), less);
  }
};

template <std::size_t K, class T, class Less, class Keys, class Ties>
void radix_sort_from(std::span<T> items, std::span<std::uint8_t> ids, const Less& less,
                     const Keys& keys, const Ties& ties) {
  const std::size_t n = items.size();
  if (n <= kInsertionRun) {
    insertion_sort(items, less);
    return;
  }
  if constexpr (K == std::tuple_size_v<Keys>) {
    ties(items, ids, less);  // equal in every key
  } else {
    const auto& key = std::get<K>(keys);
    const bool pooled = n >= kPoolRun;

    // The bits in which the keys differ: AND and OR of all keys.
    using Bits = std::pair<std::uint32_t, std::uint32_t>;
    const auto and_or = [&](std::size_t first, std::size_t count, Bits& bits) {
      for (std::size_t i = first; i < first + count; ++i) {
        const std::uint32_t k = key(items[i]);
        bits.first &= k;
        bits.second |= k;
      }
    };
    Bits bits{~std::uint32_t{0}, 0};
    if (pooled) {
      for (const Bits& part : scan_chunks(n, bits, and_or)) {
        bits.first &= part.first;
        bits.second |= part.second;
      }
    } else {
      and_or(0, n, bits);
    }
    const std::uint32_t differ = bits.first ^ bits.second;
    if (differ == 0) {  // all equal in this key: the next one decides
      radix_sort_from<K + 1>(items, ids, less, keys, ties);
      return;
    }
    // The digit: the highest differing bit and those just below it, about
    // one bucket per two to four items up to 256 buckets. Bits above it are
    // the same for every item, so each bucket holds one value of the bits
    // from `shift` up.
    const auto width = std::min<unsigned>(kDigitBits, static_cast<unsigned>(std::bit_width(n)) - 2);
    const auto top = static_cast<unsigned>(std::bit_width(differ));
    const unsigned shift = top < width ? 0 : top - width;
    const std::uint32_t mask = (std::uint32_t{1} << width) - 1;
    const std::size_t buckets = std::size_t{1} << width;

    // Each item's bucket goes to `ids`, so that the moves below follow the
    // small id list rather than wait on the loads of the items.
    using Counts = std::array<std::size_t, kDigits>;
    const auto count_digits = [&](std::size_t first, std::size_t count, Counts& counts) {
      for (std::size_t i = first; i < first + count; ++i) {
        const std::uint32_t d = (key(items[i]) >> shift) & mask;
        ids[i] = static_cast<std::uint8_t>(d);
        ++counts[d];
      }
    };
    // start[d] is where bucket d begins once the counts are summed up.
    std::array<std::size_t, kDigits + 1> start;
    std::fill_n(start.begin(), buckets + 1, std::size_t{0});
    if (pooled) {
      for (const Counts& part : scan_chunks(n, Counts{}, count_digits)) {
        for (std::size_t d = 0; d < buckets; ++d) start[d + 1] += part[d];
      }
    } else {
      Counts counts;
      std::fill_n(counts.begin(), buckets, std::size_t{0});
      count_digits(0, n, counts);
      std::copy_n(counts.begin(), buckets, start.begin() + 1);
    }
    for (std::size_t d = 0; d < buckets; ++d) start[d + 1] += start[d];

    std::array<std::size_t, kDigits> head;
    std::copy_n(start.begin(), buckets, head.begin());
    if (n <= kScratchRun) {
      const std::span<T> scratch = thread_scratch<T>();
      for (std::size_t i = 0; i < n; ++i) scratch[head[ids[i]]++] = items[i];
      std::copy_n(scratch.begin(), n, items.begin());
    } else {
      // Carry each misplaced item to the next free slot of its bucket, taking
      // the item found there along, until the cycle closes.
      for (std::size_t d = 0; d < buckets; ++d) {
        for (std::size_t h = head[d]; h < start[d + 1]; h = ++head[d]) {
          std::uint8_t target = ids[h];
          if (target == d) continue;
          T carried = items[h];
          do {
            const std::size_t slot = head[target]++;
            const std::uint8_t next = ids[slot];
            ids[slot] = target;
            std::swap(carried, items[slot]);
            target = next;
          } while (target != d);
          items[h] = carried;
        }
      }
    }

    // With the lowest bits reached, each bucket is equal in this key.
    const auto sort_bucket = [&](std::size_t d) {
      const std::size_t size = start[d + 1] - start[d];
      if (size < 2) return;
      const std::span<T> bucket = items.subspan(start[d], size);
      const std::span<std::uint8_t> bucket_ids = ids.subspan(start[d], size);
      if (shift == 0) {
        radix_sort_from<K + 1>(bucket, bucket_ids, less, keys, ties);
      } else {
        radix_sort_from<K>(bucket, bucket_ids, less, keys, ties);
      }
    };
    if (pooled) {
      platform::parallel::for_each(buckets, sort_bucket);
    } else {
      for (std::size_t d = 0; d < buckets; ++d) sort_bucket(d);
    }
  }
}

}  // namespace detail

/// As radix_sort, but each run of items equal in every key is handed to
/// `ties(run, ids, less)`, which must sort it into the order `less` (`ids`:
/// one byte of working storage per item of the run).
template <class T, class Less, class Ties, class... Keys>
void radix_sort_then(std::span<T> items, const Less& less, const Ties& ties, const Keys&... keys) {
  // Clouds published in firing order arrive sorted by time; any other list
  // stops this scan at its first inversion.
  if (std::is_sorted(items.begin(), items.end(), less)) return;
  std::vector<std::uint8_t> ids(items.size());
  detail::radix_sort_from<0>(items, std::span<std::uint8_t>(ids), less,
                             std::tuple<const Keys&...>(keys...), ties);
}

/// Sorts `items` in place into the order `less`, using `keys...` (each a
/// function of an item returning std::uint32_t) as successive radix keys.
/// Long runs are scanned and sorted on the worker pool.
template <class T, class Less, class... Keys>
void radix_sort(std::span<T> items, const Less& less, const Keys&... keys) {
  radix_sort_then(items, less, detail::SortByLess{}, keys...);
}

}  // namespace brisel
