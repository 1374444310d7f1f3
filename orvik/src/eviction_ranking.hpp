#pragma once

// The eviction order of the local map: slots ranked by age (scans since
// their last update) per point held, largest first, an empty voxel before
// any other, ties by slot index. One total order, so the map is the same
// whatever the number of threads.
//
// The map reports every change of a slot's stamp and count as it files; the
// ranking applies them at the next rebuild, which is the snapshot the next
// scan replaces by. A scan replaces only a few thousand voxels, so a rebuild
// ranks only a leading part of the order, sure to hold the next scan's likely
// victims, and leaves the rest in slot order until a scan reaches it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvik {

class EvictionRanking {
 public:
  /// An order for `capacity` slots, all unfilled (KeyIndex::kNone).
  /// Throws std::bad_alloc when the memory is not there.
  explicit EvictionRanking(std::uint64_t capacity);

  /// Makes room for `more` changes without allocating while filing.
  void reserve_changes(std::size_t more) { changes_.reserve(changes_.size() + more); }

  /// Records the stamp and count `slot` holds after a change.
  void record(std::uint32_t slot, std::uint64_t last_stamp, std::uint64_t count) {
    changes_.push_back(Change{last_stamp, count, slot});
  }

  /// Puts a newly filled slot at its own position while the map fills: the
  /// scan in which the map fills replaces in insertion order.
  void append(std::uint32_t slot) noexcept { order_[slot] = slot; }

  /// Applies the recorded changes; when the map is `full`, ranks anew as of
  /// `stamp`, ahead of a scan expected to replace about as many voxels as
  /// the one just filed (`replaced`).
  void rebuild(std::uint64_t stamp, bool full, std::uint64_t replaced);

  /// The slot at `position` of the order (below the capacity), ranking the
  /// rest of the order first when `position` has reached its end.
  std::uint32_t victim(std::uint64_t position) {
    if (position == ranked_prefix_) rank_rest();
    return order_[position];
  }

  /// The order as it stands (see LocalMap::eviction_order).
  std::span<const std::uint32_t> order() const noexcept {
    return std::span<const std::uint32_t>(order_).first(capacity_);
  }

 private:
  /// Stamp and count of one slot's Gaussian.
  struct Usage {
    std::uint64_t last_stamp;
    std::uint64_t count;
  };
  struct Change {
    std::uint64_t last_stamp;
    std::uint64_t count;
    std::uint32_t slot;
  };

  void apply_changes();
  void compute_rank_keys();
  /// Fills the whole order in exact rank.
  void rank_all();
  /// Ranks the slots whose keys fall in the 16-bit key buckets up to the
  /// one holding rank `wanted`; the rest follows in slot order.
  void rank_prefix(std::uint64_t wanted);
  void rank_rest();
  /// Sorts items (rank key above slot) by exact rank and writes their slots
  /// to the order from `begin`.
  void rank_exactly(std::span<std::uint64_t> items, std::uint64_t begin);
  /// Exact rank: larger age / count first, an empty voxel first of all, ties
  /// by slot.
  bool ranks_before(std::uint32_t a, std::uint32_t b) const noexcept;

  std::uint64_t capacity_;
  // One spare entry past `capacity`: scribble space of the prefix split.
  std::vector<std::uint32_t> order_;
  /// Entries of order_ before this one are ranked; the rest in slot order.
  std::uint64_t ranked_prefix_;
  std::vector<Change> changes_;  // in the order of the changes: the last one counts
  std::vector<Usage> usage_;     // by slot, as of the last rebuild
  // The same stamps and counts saturated to 32 bits, read by the key pass
  // while every stamp and count is below 2^24 (exact in single precision).
  std::vector<std::uint32_t> narrow_last_stamp_, narrow_count_;
  std::vector<std::uint32_t> rank_keys_;
  std::vector<std::uint64_t> items_, items_temp_;  // rank key above slot
  std::vector<std::uint32_t> bucket_counts_;       // by the top 16 bits of a rank key
  std::uint64_t snapshot_stamp_ = 0;
  // Largest age and count of each block of the single-precision key pass.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> block_spread_;
  bool keys_tell_ratios_apart_ = false;  // equal keys mean equal ratios
  bool counts_beyond_float_ = false;     // some count ever reached 2^24
  bool counts_beyond_exact_ = false;     // some count ever reached 2^53
};

}  // namespace orvik
