// The eviction order of a full map: slots ranked by age (scans since their
// last update) per point held, largest first, an empty voxel before any
// other, ties by slot index, so that the order is one total order and the
// map is the same whatever the number of threads.
//
// The ranking is exact (128-bit products) but done mostly on a 32-bit key:
// age / count rounded to single precision, which is monotone in the exact
// ratio and equal for equal ratios. A scan replaces only a few thousand
// voxels, so the rebuild ranks a prefix sure to hold the next scan's likely
// victims (every slot whose key falls at or below the bucket of the wanted
// rank) and leaves the rest in slot order; should a scan use up the prefix,
// the rest is ranked then, from the same snapshot of ages and counts: the
// usage mirror, which only the rebuild brings up to date.

#include <algorithm>
#include <bit>
#include <limits>

#include "orvik/local_map.hpp"
#include "radix_sort.hpp"

namespace orvik {
namespace {

__extension__ typedef unsigned __int128 u128;

/// Ages and counts below this bound convert to double exactly, which keeps
/// the double-precision rank key monotone in the exact ratio.
constexpr std::uint64_t kExactInDouble = std::uint64_t{1} << 53;
/// Ages and counts below this bound convert to single precision exactly:
/// one correctly rounded single-precision division then gives the key.
constexpr std::uint64_t kExactInFloat = std::uint64_t{1} << 24;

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

/// rank_key for slots [begin, end) from their narrow snapshot, with the
/// ratio divided in single precision: age and count are exact there, so the
/// quotient is the ratio correctly rounded to single precision, the same
/// value as the double route's up to double rounding, and as monotone.
/// Written without branches so that the compiler divides several slots at
/// once. Returns the largest age (high half) and the largest count (low
/// half) of the block's slots. Precondition: stamp and every count below kExactInFloat.
std::uint64_t narrow_rank_keys(const std::uint32_t* __restrict last_stamps,
                               const std::uint32_t* __restrict counts,
                               std::uint32_t* __restrict ranks, std::size_t begin, std::size_t end,
                               std::uint32_t stamp) noexcept {
  std::uint32_t max_age = 0, max_count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t last = last_stamps[i], count = counts[i];
    // 0 when the voxel's stamp is the larger.
    const std::uint32_t age = (stamp - last) & (0u - static_cast<std::uint32_t>(stamp > last));
    const std::uint32_t empty = count == 0 ? 1u : 0u;
    const float ratio = static_cast<float>(static_cast<std::int32_t>(age)) /
                        static_cast<float>(static_cast<std::int32_t>(count + empty));
    ranks[i] = ~std::bit_cast<std::uint32_t>(ratio) & (empty - 1u);  // kEmptyVoxel when empty
    max_age = max_age > age ? max_age : age;
    max_count = max_count > count ? max_count : count;
  }
  return (std::uint64_t{max_age} << 32) | max_count;
}

/// Single-precision keys of two different ratios a / c > b / d > 0 coincide
/// only when b·c > 2^22: the ratios differ relatively by (a·d − b·c) / (b·c)
/// ≥ 1 / (b·c), and two values rounding to one float differ relatively by
/// less than 2^-22. Below this bound of the largest age times the largest
/// count, equal keys mean equal ratios.
constexpr std::uint64_t kKeysTellRatiosApart = std::uint64_t{1} << 22;

/// Largest value the narrow snapshot holds exactly.
constexpr std::uint64_t kNarrowMax = 0xFFFFFFFFu;

std::uint32_t saturate32(std::uint64_t value) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
}

/// A ranked item: rank key in the high half, slot in the low half.
std::uint64_t item(std::uint32_t rank, std::uint32_t slot) noexcept {
  return (std::uint64_t{rank} << 32) | slot;
}
std::uint32_t item_rank(std::uint64_t item) noexcept {
  return static_cast<std::uint32_t>(item >> 32);
}
std::uint32_t item_slot(std::uint64_t item) noexcept { return static_cast<std::uint32_t>(item); }

/// Each rebuild ranks at least one and a half times the replacements of the
/// scan just inserted (the likely need of the next one) plus this many.
constexpr std::uint64_t kSpareRanked = 2048;

/// How many changes ahead the rebuild asks for the usage lines it writes.
constexpr std::size_t kApplyAhead = 16;

/// Slots per task of the parallel key pass.
constexpr std::size_t kKeyBlock = 8192;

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

bool LocalMap::slot_ranks_before(std::uint32_t a, std::uint32_t b) const noexcept {
  return ranks_before(aged(a), aged(b));
}

std::span<const std::uint64_t> LocalMap::rank_exactly(std::span<std::uint64_t> unsorted,
                                                      std::span<std::uint64_t> temp) const {
  // The stable key sort keeps each group of equal keys in slot order; only
  // groups whose exact ratios may differ need a second look.
  const std::span<std::uint64_t> items = detail::radix_sort(unsorted, temp, item_rank);
  if (keys_tell_ratios_apart_) return items;  // equal keys are exact ties: by slot
  const auto before = [this](std::uint64_t a, std::uint64_t b) {
    return slot_ranks_before(item_slot(a), item_slot(b));
  };
  for (auto group = items.begin(); group != items.end();) {
    const std::uint32_t rank = item_rank(*group);
    auto group_end = group + 1;
    while (group_end != items.end() && item_rank(*group_end) == rank) ++group_end;
    if (group_end - group > 1 && rank != kEmptyVoxel && rank != kAgeZero &&
        !std::is_sorted(group, group_end, before)) {
      std::sort(group, group_end, before);
    }
    group = group_end;
  }
  return items;
}

LocalMap::SlotUsage LocalMap::usage(std::uint32_t slot) const noexcept {
  if (wide_usage_) return usage_[slot];
  return SlotUsage{narrow_last_stamp_[slot], narrow_count_[slot]};
}

void LocalMap::widen_usage() noexcept {
  for (std::size_t slot = 0; slot < capacity_; ++slot) {
    usage_[slot] = SlotUsage{narrow_last_stamp_[slot], narrow_count_[slot]};
  }
  wide_usage_ = true;
}

LocalMap::AgedSlot LocalMap::aged(std::uint32_t slot) const noexcept {
  const SlotUsage u = usage(slot);
  const std::uint64_t age = snapshot_stamp_ > u.last_stamp ? snapshot_stamp_ - u.last_stamp : 0;
  return AgedSlot{age, u.count, slot};
}

void LocalMap::rebuild_eviction_order(std::uint64_t stamp) {
  // Applied in the order of the changes, so each slot ends with its state
  // as of now, without reading the slots again. The slots are scattered
  // over the mirrors: ask for the lines a few changes ahead, to be written.
  const std::size_t changes = touched_.size();
  for (std::size_t i = 0; i < changes; ++i) {
    if (i + kApplyAhead < changes) {
      const std::uint32_t ahead = touched_[i + kApplyAhead].slot;
      __builtin_prefetch(&narrow_last_stamp_[ahead], 1);
      __builtin_prefetch(&narrow_count_[ahead], 1);
    }
    const Touched& t = touched_[i];
    if (!wide_usage_ && (t.last_stamp > kNarrowMax || t.count > kNarrowMax)) widen_usage();
    if (wide_usage_) usage_[t.slot] = SlotUsage{t.last_stamp, t.count};
    narrow_last_stamp_[t.slot] = saturate32(t.last_stamp);
    narrow_count_[t.slot] = saturate32(t.count);
    if (t.count >= kExactInFloat) counts_beyond_float_ = true;
    if (t.count >= kExactInDouble) counts_beyond_exact_ = true;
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
  keys_tell_ratios_apart_ = false;
  if (stamp < kExactInFloat && !counts_beyond_float_) {
    const std::size_t blocks = (capacity_ + kKeyBlock - 1) / kKeyBlock;
    block_spread_.resize(blocks);  // allocates only for the first rebuild
    platform::parallel::for_each(blocks, [&](std::size_t b) {
      block_spread_[b] = narrow_rank_keys(
          narrow_last_stamp_.data(), narrow_count_.data(), rank_.data(), b * kKeyBlock,
          std::min<std::size_t>((b + 1) * kKeyBlock, capacity_), static_cast<std::uint32_t>(stamp));
    });
    std::uint64_t max_age = 0, max_count = 0;
    for (const std::uint64_t spread : block_spread_) {
      max_age = std::max(max_age, spread >> 32);
      max_count = std::max(max_count, spread & 0xFFFFFFFFu);
    }
    keys_tell_ratios_apart_ = max_age * max_count <= kKeysTellRatiosApart;
  } else if (!beyond_exact) {
    platform::parallel::for_each(capacity_, [&](std::size_t slot) {
      const SlotUsage u = usage(static_cast<std::uint32_t>(slot));
      rank_[slot] = rank_key(stamp > u.last_stamp ? stamp - u.last_stamp : 0, u.count);
    });
  }

  const std::uint64_t wanted = victims + victims / 2 + kSpareRanked;
  if (beyond_exact || 2 * wanted >= capacity_) {
    // Once full, the order holds every slot exactly once, so it can be
    // ranked from slot order.
    const std::span<std::uint64_t> all(items_.data(), capacity_);
    platform::parallel::for_each(capacity_, [&](std::size_t slot) {
      const auto s = static_cast<std::uint32_t>(slot);
      all[slot] = item(beyond_exact ? 0 : rank_[slot], s);
    });
    if (beyond_exact) {
      platform::parallel::sort_unstable(all, [this](std::uint64_t a, std::uint64_t b) {
        return slot_ranks_before(item_slot(a), item_slot(b));
      });
      set_eviction_order(all, 0);
    } else {
      set_eviction_order(rank_exactly(all, std::span<std::uint64_t>(items_temp_.data(), capacity_)),
                         0);
    }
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
  const std::uint32_t last_key = (last_bucket << 16) | 0xFFFFu;

  // The prefix goes to items_ for ranking, the rest straight into the
  // order, both in slot order. Both are written on every step and only one
  // of them advances: the split follows no pattern a branch could learn.
  // (The order has one spare entry past its end for the write that does
  // not advance once the rest is complete.)
  std::uint64_t* const ranked_items = items_.data();
  std::uint32_t* const order = eviction_order_.data();
  std::size_t head = 0, tail = prefix;
  for (std::uint32_t slot = 0; slot < capacity_; ++slot) {
    const std::uint32_t rank = rank_[slot];
    const std::size_t in_prefix = rank <= last_key ? 1 : 0;
    ranked_items[head] = item(rank, slot);
    order[tail] = slot;
    head += in_prefix;
    tail += 1 - in_prefix;
  }
  const std::span<std::uint64_t> ranked(items_.data(), prefix);
  set_eviction_order(rank_exactly(ranked, std::span<std::uint64_t>(items_temp_.data(), prefix)), 0);
  ranked_prefix_ = prefix;
}

void LocalMap::rank_remaining_victims() {
  const std::span<std::uint64_t> rest(items_.data(), capacity_ - ranked_prefix_);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::uint32_t slot = eviction_order_[ranked_prefix_ + i];
    rest[i] = item(rank_[slot], slot);
  }
  set_eviction_order(rank_exactly(rest, std::span<std::uint64_t>(items_temp_.data(), rest.size())),
                     ranked_prefix_);
  ranked_prefix_ = capacity_;
}

void LocalMap::set_eviction_order(std::span<const std::uint64_t> ranked, std::uint64_t begin) {
  platform::parallel::for_each(
      ranked.size(), [&](std::size_t i) { eviction_order_[begin + i] = item_slot(ranked[i]); });
}

}  // namespace orvik
