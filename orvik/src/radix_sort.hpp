#pragma once

// Stable least-significant-digit radix sort by an unsigned 32-bit key, in
// three passes of 11 bits; a pass in which every key shares its digit is
// skipped. Sequential: the map's sorts are short or memory-bound, and a
// stable sort keeps equal keys in input order, so its result never depends
// on the number of threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace orvik::detail {

/// Sorts `items` by key(item) ascending, keeping equal keys in input order.
/// `temp` is working space of at least items.size() elements. Returns where
/// the sorted items are: `items`, or the front of `temp` (no copy back).
template <class T, class Key>
std::span<T> radix_sort(std::span<T> items, std::span<T> temp, Key&& key) {
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  constexpr std::uint32_t kMask = kBuckets - 1;
  const std::size_t n = items.size();
  if (n < 2) return items;

  std::array<std::array<std::size_t, kBuckets>, 3> counts{};
  for (const T& item : items) {
    const std::uint32_t k = key(item);
    ++counts[0][k & kMask];
    ++counts[1][(k >> kBits) & kMask];
    ++counts[2][k >> (2 * kBits)];
  }

  T* from = items.data();
  T* to = temp.data();
  for (unsigned pass = 0; pass < 3; ++pass) {
    auto& count = counts[pass];
    const unsigned shift = pass * kBits;
    if (count[(key(*from) >> shift) & kMask] == n) continue;  // one bucket holds all
    std::size_t offset = 0;
    for (auto& c : count) {
      const std::size_t size = c;
      c = offset;
      offset += size;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t bucket = (key(from[i]) >> shift) & kMask;
      to[count[bucket]++] = std::move(from[i]);
    }
    std::swap(from, to);
  }
  return std::span<T>(from, n);
}

}  // namespace orvik::detail
