#pragma once

// Open-addressing hash table from a signed 32-bit voxel key to a slot index,
// sized once for a fixed number of entries: never grows, never allocates
// after construction.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvik {

class KeyIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  /// A table with room for `room` entries (at most 2^31), kept at most half
  /// full. Throws std::bad_alloc when the memory is not there.
  explicit KeyIndex(std::size_t room);

  /// The slot filed under `key`, or kNone.
  std::uint32_t find(std::int32_t key) const noexcept {
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      const Entry& e = entries_[i];
      if (e.slot == kNone) return kNone;
      if (e.key == key) return e.slot;
    }
  }

  /// Files `slot` (not kNone) under `key`. Preconditions: `key` is absent and
  /// fewer than `room` entries are held.
  void insert(std::int32_t key, std::uint32_t slot) noexcept;

  /// Removes `key`; false when it was absent.
  bool erase(std::int32_t key) noexcept;

  /// Hints the cache to load the bucket where a look-up of `key` starts.
  void prefetch(std::int32_t key) const noexcept { __builtin_prefetch(&entries_[home(key)]); }

  std::size_t size() const noexcept { return size_; }

 private:
  struct Entry {
    std::int32_t key;
    std::uint32_t slot;  // kNone marks an empty bucket
  };

  /// Multiplicative (Fibonacci) hash: the top bits of key · 2^32/φ.
  std::size_t home(std::int32_t key) const noexcept {
    return (static_cast<std::uint32_t>(key) * 0x9E3779B9u) >> shift_;
  }

  std::vector<Entry> entries_;
  std::size_t mask_ = 0;
  unsigned shift_ = 0;
  std::size_t size_ = 0;
};

}  // namespace orvik
