// The eviction order of a full map: slots ranked by age (scans since their
// last update) per point held, largest first, an empty voxel before any
// other, ties by slot index, so that the order is one total order and the
// map is the same whatever the number of threads.
//
// The ranking is exact (128-bit products) but done mostly on a 32-bit key:
// age / count rounded to single precision, which is monotone in the exact
// ratio. A scan replaces only a few thousand voxels, so the rebuild ranks a
// prefix sure to hold the next scan's likely victims (every slot whose key
// falls at or below the bucket of the wanted rank) and leaves the rest in
// slot order; should a scan use up the prefix, the rest is ranked then, from
// the same snapshot of ages and counts: the usage mirror, which only the
// rebuild brings up to date.

#include <algorithm>
#include <bit>

#include "orvik/local_map.hpp"
#include "radix_sort.hpp"

namespace orvik {
namespace {

__extension__ typedef unsigned __int128 u128;

/// Ages and counts below this bound convert to double exactly, which keeps
/// rank_key monotone in the exact ratio.
constexpr std::uint64_t kExactInDouble = std::uint64_t{1} << 53;

/// Rank keys of the two groups whose members always tie exactly.
constexpr std::uint32_t kEmptyVoxel = 0;         // count 0
constexpr std::uint32_t kAgeZero = 0xFFFFFFFFu;  // ratio 0, that is age 0

/// Ascending with falling age / count: an empty voxel gets 0, any other the
/// complemented bits of the ratio rounded to single precision (non-negative
/// floats order like their bits; a non-zero ratio of values below 2^53 never
/// rounds to 0). Equal keys may still hide unequal ratios.
/// Precondition: age and count below kExactInDouble.
std::uint32_t rank_key(std::uint64_t age, std::uint64_t count) noexcept {
  if (count == 0) return kEmptyVoxel;
  // Through signed integers, which convert in one instruction.
  const auto ratio = static_cast<float>(static_cast<double>(static_cast<std::int64_t>(age)) /
                                        static_cast<double>(static_cast<std::int64_t>(count)));
  return ~std::bit_cast<std::uint32_t>(ratio);
}

/// Each rebuild ranks at least one and a half times the replacements of the
/// scan just inserted (the likely need of the next one) plus this many.
constexpr std::uint64_t kSpareRanked = 2048;

}  // namespace

bool LocalMap::ranks_before(const AgedSlot& a, const AgedSlot& b) noexcept {
  if ((a.count == 0) != (b.count == 0)) return a.count == 0;
  if (a.count != 0) {
    const u128 lhs = static_cast<u128>(a.age) * b.count;
    const u128 rhs = static_cast<u128>(b.age) * a.count;
    if (lhs != rhs) return lhs > rhs;
  }
  return a.slot < b.slot;
}

void LocalMap::rank_exactly(std::span<AgedSlot> items, std::span<AgedSlot> temp) {
  // The stable key sort keeps each group of equal keys in slot order; only
  // groups whose exact ratios may differ need a second look.
  detail::radix_sort(items, temp, [](const AgedSlot& a) { return a.rank; });
  for (auto group = items.begin(); group != items.end();) {
    auto group_end = group + 1;
    while (group_end != items.end() && group_end->rank == group->rank) ++group_end;
    if (group_end - group > 1 && group->rank != kEmptyVoxel && group->rank != kAgeZero &&
        !std::is_sorted(group, group_end, ranks_before)) {
      std::sort(group, group_end, ranks_before);
    }
    group = group_end;
  }
}

LocalMap::AgedSlot LocalMap::aged(std::uint32_t slot) const noexcept {
  const SlotUsage& u = usage_[slot];
  const std::uint64_t age = snapshot_stamp_ > u.last_stamp ? snapshot_stamp_ - u.last_stamp : 0;
  return AgedSlot{age, u.count, slot, rank_[slot]};
}

void LocalMap::rebuild_eviction_order(std::uint64_t stamp) {
  for (const std::uint32_t slot : touched_) {
    const Distribution& d = slots_[slot].distribution;
    usage_[slot] = SlotUsage{d.last_stamp, d.count};
    if (d.count >= kExactInDouble) counts_beyond_exact_ = true;
  }
  touched_.clear();
  if (used_ < capacity_) return;
  const std::uint64_t victims = cursor_;
  cursor_ = 0;

  // Rank keys of every slot as of this stamp; usage_ and rank_ stay as they
  // are now until the next rebuild: the snapshot the next scan replaces by.
  snapshot_stamp_ = stamp;
  // Ages never exceed the stamp. Beyond 2^53 (never in practice) the keys
  // would not be monotone, and only the exact comparison ranks.
  const bool beyond_exact = stamp >= kExactInDouble || counts_beyond_exact_;
  if (!beyond_exact) {
    platform::parallel::for_each(capacity_, [&](std::size_t slot) {
      const SlotUsage& u = usage_[slot];
      rank_[slot] = rank_key(stamp > u.last_stamp ? stamp - u.last_stamp : 0, u.count);
    });
  }

  const std::uint64_t wanted = victims + victims / 2 + kSpareRanked;
  if (beyond_exact || 2 * wanted >= capacity_) {
    // Once full, the order holds every slot exactly once, so it can be
    // ranked from slot order.
    const std::span<AgedSlot> all(scratch_);
    platform::parallel::for_each(
        capacity_, [&](std::size_t slot) { all[slot] = aged(static_cast<std::uint32_t>(slot)); });
    if (beyond_exact) {
      platform::parallel::sort_unstable(all, ranks_before);
    } else {
      rank_exactly(all, std::span<AgedSlot>(scratch_temp_));
    }
    set_eviction_order(all, 0);
    ranked_prefix_ = capacity_;
    return;
  }

  // The 16-bit key bucket that holds rank `wanted`: every slot in it or
  // below goes to the ranked prefix, so each group of equal keys stays whole.
  std::fill(bucket_counts_.begin(), bucket_counts_.end(), 0);
  for (const std::uint32_t rank : rank_) ++bucket_counts_[rank >> 16];
  std::uint32_t last_bucket = 0;
  std::uint64_t prefix = bucket_counts_[0];
  while (prefix < wanted) prefix += bucket_counts_[++last_bucket];

  // The prefix goes to scratch_ for ranking, the rest straight into the
  // order, both in slot order.
  std::size_t head = 0, tail = prefix;
  for (std::uint32_t slot = 0; slot < capacity_; ++slot) {
    if ((rank_[slot] >> 16) <= last_bucket) {
      scratch_[head++] = aged(slot);
    } else {
      eviction_order_[tail++] = slot;
    }
  }
  const std::span<AgedSlot> ranked = std::span<AgedSlot>(scratch_).first(prefix);
  rank_exactly(ranked, std::span<AgedSlot>(scratch_temp_).first(prefix));
  set_eviction_order(ranked, 0);
  ranked_prefix_ = prefix;
}

void LocalMap::rank_remaining_victims() {
  const std::span<AgedSlot> rest = std::span<AgedSlot>(scratch_).first(capacity_ - ranked_prefix_);
  for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = aged(eviction_order_[ranked_prefix_ + i]);
  rank_exactly(rest, std::span<AgedSlot>(scratch_temp_).first(rest.size()));
  set_eviction_order(rest, ranked_prefix_);
  ranked_prefix_ = capacity_;
}

void LocalMap::set_eviction_order(std::span<const AgedSlot> ranked, std::uint64_t begin) {
  platform::parallel::for_each(ranked.size(),
                               [&](std::size_t i) { eviction_order_[begin + i] = ranked[i].slot; });
}

}  // namespace orvik
