#include "eviction_ranking.hpp"

#include <algorithm>
#include <bit>

#include "orvik/key_index.hpp"
#include "platform/parallel.hpp"
#include "radix_sort.hpp"

namespace orvik {
namespace {

__extension__ typedef unsigned __int128 u128;

/// Ages and counts below this bound convert to double exactly, which keeps
/// the rank key monotone in the exact ratio.
constexpr std::uint64_t kExactInDouble = std::uint64_t{1} << 53;
/// Likewise for single precision.
constexpr std::uint64_t kExactInFloat = std::uint64_t{1} << 24;

/// Single-precision keys of two different ratios a / c > b / d > 0 coincide
/// only when b·c > 2^22: the ratios differ relatively by (a·d − b·c) / (b·c)
/// ≥ 1 / (b·c), and two values rounding to one float differ relatively by
/// less than 2^-22. Below this bound of the largest age times the largest
/// count, equal keys mean equal ratios.
constexpr std::uint64_t kKeysTellRatiosApart = std::uint64_t{1} << 22;

/// Slots per block of the key pass.
constexpr std::size_t kKeyBlock = 1024;

/// Rank keys of the two groups whose members always tie exactly.
constexpr std::uint32_t kEmptyVoxel = 0;         // count 0
constexpr std::uint32_t kAgeZero = 0xFFFFFFFFu;  // ratio 0, that is age 0

/// Each rebuild ranks at least one and a half times the replacements of the
/// scan just filed (the likely need of the next one) plus this many.
constexpr std::uint64_t kSpareRanked = 2048;

std::uint32_t saturate32(std::uint64_t value) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFu));
}

std::uint64_t age_at(std::uint64_t stamp, std::uint64_t last_stamp) noexcept {
  return stamp > last_stamp ? stamp - last_stamp : 0;
}

/// Ascending with falling age / count: an empty voxel gets 0, any other the
/// complemented bits of the ratio rounded to single precision (non-negative
/// floats order like their bits; a non-zero ratio of values below 2^53 never
/// rounds to 0). Monotone in the exact ratio, but equal keys may still hide
/// unequal ratios. Precondition: age and count below kExactInDouble.
std::uint32_t rank_key(std::uint64_t age, std::uint64_t count) noexcept {
  if (count == 0) return kEmptyVoxel;
  const auto ratio = static_cast<float>(static_cast<double>(age) / static_cast<double>(count));
  return ~std::bit_cast<std::uint32_t>(ratio);
}

/// Single-precision rank keys of slots [begin, end) from their 32-bit stamps
/// and counts, written without branches and through unaliased pointers so
/// that the compiler divides several slots at once. Returns the largest age
/// and count among them. Precondition: stamp and counts below kExactInFloat.
std::pair<std::uint32_t, std::uint32_t> narrow_rank_keys(
    const std::uint32_t* __restrict last_stamps, const std::uint32_t* __restrict counts,
    std::uint32_t* __restrict keys, std::size_t begin, std::size_t end,
    std::uint32_t stamp) noexcept {
  std::uint32_t max_age = 0, max_count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint32_t last = last_stamps[i], count = counts[i];
    // 0 when the slot's stamp is the larger.
    const std::uint32_t age = (stamp - last) & (0u - static_cast<std::uint32_t>(stamp > last));
    const std::uint32_t empty = count == 0 ? 1u : 0u;
    const float ratio = static_cast<float>(static_cast<std::int32_t>(age)) /
                        static_cast<float>(static_cast<std::int32_t>(count + empty));
    keys[i] = ~std::bit_cast<std::uint32_t>(ratio) & (empty - 1u);  // kEmptyVoxel when empty
    max_age = max_age > age ? max_age : age;
    max_count = max_count > count ? max_count : count;
  }
  return {max_age, max_count};
}

/// A ranked item: rank key in the high half, slot in the low half.
std::uint64_t item(std::uint32_t rank, std::uint32_t slot) noexcept {
  return (std::uint64_t{rank} << 32) | slot;
}
std::uint32_t item_rank(std::uint64_t item) noexcept {
  return static_cast<std::uint32_t>(item >> 32);
}
std::uint32_t item_slot(std::uint64_t item) noexcept { return static_cast<std::uint32_t>(item); }

}  // namespace

EvictionRanking::EvictionRanking(std::uint64_t capacity)
    : capacity_(capacity),
      order_(capacity + 1, KeyIndex::kNone),
      ranked_prefix_(capacity),
      usage_(capacity, Usage{0, 0}),
      narrow_last_stamp_(capacity, 0),
      narrow_count_(capacity, 0),
      rank_keys_(capacity, 0),
      items_(capacity, 0),
      items_temp_(capacity, 0),
      bucket_counts_(std::size_t{1} << 16, 0),
      block_spread_((capacity + kKeyBlock - 1) / kKeyBlock) {}

void EvictionRanking::rebuild(std::uint64_t stamp, bool full, std::uint64_t replaced) {
  apply_changes();
  if (!full) return;
  snapshot_stamp_ = stamp;
  keys_tell_ratios_apart_ = false;
  // Ages never exceed the stamp. From 2^53 on (never in practice) the keys
  // would not be monotone: only the exact comparison ranks then.
  if (stamp >= kExactInDouble || counts_beyond_exact_) {
    rank_all();
    return;
  }
  compute_rank_keys();
  const std::uint64_t wanted = replaced + replaced / 2 + kSpareRanked;
  if (2 * wanted >= capacity_) {
    rank_all();
  } else {
    rank_prefix(wanted);
  }
}

void EvictionRanking::apply_changes() {
  for (const Change& change : changes_) {
    usage_[change.slot] = Usage{change.last_stamp, change.count};
    narrow_last_stamp_[change.slot] = saturate32(change.last_stamp);
    narrow_count_[change.slot] = saturate32(change.count);
    if (change.count >= kExactInFloat) counts_beyond_float_ = true;
    if (change.count >= kExactInDouble) counts_beyond_exact_ = true;
  }
  changes_.clear();
}

void EvictionRanking::compute_rank_keys() {
  const std::uint64_t stamp = snapshot_stamp_;
  if (stamp >= kExactInFloat || counts_beyond_float_) {
    platform::parallel::for_each(capacity_, [&](std::size_t slot) {
      const Usage u = usage_[slot];
      rank_keys_[slot] = rank_key(age_at(stamp, u.last_stamp), u.count);
    });
    return;
  }
  // Every age (at most the stamp) and count is exact in single precision,
  // so the single-precision quotient is the exact ratio rounded once; the
  // double quotient rounded to single is the same value (rounding to 53 bits
  // and then to 24 equals rounding to 24 directly, as 53 >= 2 * 24 + 2). The
  // same keys as rank_key, read from the 32-bit copies of the stamps and
  // counts. Each block also notes its largest age and count.
  const std::size_t blocks = (capacity_ + kKeyBlock - 1) / kKeyBlock;
  platform::parallel::for_each(blocks, [&](std::size_t block) {
    const std::size_t begin = block * kKeyBlock;
    block_spread_[block] = narrow_rank_keys(
        narrow_last_stamp_.data(), narrow_count_.data(), rank_keys_.data(), begin,
        std::min<std::size_t>(capacity_, begin + kKeyBlock), static_cast<std::uint32_t>(stamp));
  });
  std::uint64_t max_age = 0, max_count = 0;
  for (const auto& [age, count] : block_spread_) {
    max_age = std::max<std::uint64_t>(max_age, age);
    max_count = std::max<std::uint64_t>(max_count, count);
  }
  keys_tell_ratios_apart_ = max_age * max_count <= kKeysTellRatiosApart;
}

void EvictionRanking::rank_all() {
  const std::span<std::uint64_t> all(items_.data(), capacity_);
  if (snapshot_stamp_ >= kExactInDouble || counts_beyond_exact_) {
    platform::parallel::for_each(capacity_, [&](std::size_t slot) {
      all[slot] = item(0, static_cast<std::uint32_t>(slot));
    });
    platform::parallel::sort_unstable(all, [this](std::uint64_t a, std::uint64_t b) {
      return ranks_before(item_slot(a), item_slot(b));
    });
    platform::parallel::for_each(capacity_, [&](std::size_t i) { order_[i] = item_slot(all[i]); });
  } else {
    platform::parallel::for_each(capacity_, [&](std::size_t slot) {
      all[slot] = item(rank_keys_[slot], static_cast<std::uint32_t>(slot));
    });
    rank_exactly(all, 0);
  }
  ranked_prefix_ = capacity_;
}

void EvictionRanking::rank_prefix(std::uint64_t wanted) {
  // The 16-bit key bucket that holds rank `wanted`: every slot in it or
  // below goes to the prefix, so each group of equal keys stays whole.
  std::fill(bucket_counts_.begin(), bucket_counts_.end(), 0);
  for (const std::uint32_t rank : rank_keys_) ++bucket_counts_[rank >> 16];
  std::uint32_t last_bucket = 0;
  std::uint64_t prefix = bucket_counts_[0];
  while (prefix < wanted) prefix += bucket_counts_[++last_bucket];
  const std::uint32_t last_key = (last_bucket << 16) | 0xFFFFu;

  // The prefix goes to items_ for ranking, the rest straight into the
  // order, both in slot order. Both are written on every step and only one
  // of them advances: the split follows no pattern a branch could learn.
  // (The order's spare entry takes the write that does not advance once
  // the rest is complete.)
  std::size_t head = 0, tail = prefix;
  for (std::uint32_t slot = 0; slot < capacity_; ++slot) {
    const std::uint32_t rank = rank_keys_[slot];
    const std::size_t in_prefix = rank <= last_key ? 1 : 0;
    items_[head] = item(rank, slot);
    order_[tail] = slot;
    head += in_prefix;
    tail += 1 - in_prefix;
  }
  rank_exactly(std::span<std::uint64_t>(items_.data(), prefix), 0);
  ranked_prefix_ = prefix;
}

void EvictionRanking::rank_rest() {
  // Ranked from the same snapshot as the prefix: the scan's own changes
  // wait for the next rebuild.
  const std::span<std::uint64_t> rest(items_.data(), capacity_ - ranked_prefix_);
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::uint32_t slot = order_[ranked_prefix_ + i];
    rest[i] = item(rank_keys_[slot], slot);
  }
  rank_exactly(rest, ranked_prefix_);
  ranked_prefix_ = capacity_;
}

void EvictionRanking::rank_exactly(std::span<std::uint64_t> unsorted, std::uint64_t begin) {
  // The stable key sort keeps each group of equal keys in slot order; only
  // groups whose exact ratios may differ need a second look.
  const std::span<std::uint64_t> items = detail::radix_sort(
      unsorted, std::span<std::uint64_t>(items_temp_.data(), unsorted.size()), item_rank);
  const auto before = [this](std::uint64_t a, std::uint64_t b) {
    return ranks_before(item_slot(a), item_slot(b));
  };
  // Equal keys are exact ties, already in slot order, when keys tell ratios
  // apart.
  for (auto group = keys_tell_ratios_apart_ ? items.end() : items.begin(); group != items.end();) {
    const std::uint32_t rank = item_rank(*group);
    auto group_end = group + 1;
    while (group_end != items.end() && item_rank(*group_end) == rank) ++group_end;
    if (group_end - group > 1 && rank != kEmptyVoxel && rank != kAgeZero &&
        !std::is_sorted(group, group_end, before)) {
      std::sort(group, group_end, before);
    }
    group = group_end;
  }
  platform::parallel::for_each(items.size(),
                               [&](std::size_t i) { order_[begin + i] = item_slot(items[i]); });
}

bool EvictionRanking::ranks_before(std::uint32_t a, std::uint32_t b) const noexcept {
  const Usage ua = usage_[a], ub = usage_[b];
  if ((ua.count == 0) != (ub.count == 0)) return ua.count == 0;
  if (ua.count != 0) {
    const u128 lhs = static_cast<u128>(age_at(snapshot_stamp_, ua.last_stamp)) * ub.count;
    const u128 rhs = static_cast<u128>(age_at(snapshot_stamp_, ub.last_stamp)) * ua.count;
    if (lhs != rhs) return lhs > rhs;
  }
  return a < b;
}

}  // namespace orvik
