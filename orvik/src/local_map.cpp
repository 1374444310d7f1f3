#include "orvik/local_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <new>
#include <stdexcept>

#include "eviction_ranking.hpp"
#include "platform/log.hpp"
#include "radix_sort.hpp"

namespace orvik {
namespace {

constexpr const char* kLogTarget = "orvik::localmap";

/// Order among points of one voxel: by the coordinates' bits, so that the
/// order (and with it every sum over the voxel) depends only on the points.
bool bits_less(const KeyedPoint& a, const KeyedPoint& b) noexcept {
  const auto ax = std::bit_cast<std::uint32_t>(a.x), bx = std::bit_cast<std::uint32_t>(b.x);
  if (ax != bx) return ax < bx;
  const auto ay = std::bit_cast<std::uint32_t>(a.y), by = std::bit_cast<std::uint32_t>(b.y);
  if (ay != by) return ay < by;
  return std::bit_cast<std::uint32_t>(a.z) < std::bit_cast<std::uint32_t>(b.z);
}

/// Signed key to an unsigned one in the same order.
std::uint32_t ordered_key(const KeyedPoint& p) noexcept {
  return static_cast<std::uint32_t>(p.key) ^ 0x80000000u;
}

/// Writes the Gaussian of points[begin, end) to `g`: mean = Σp / n and
/// covariance (1/n)·Σ(p − mean)(p − mean)ᵀ, summed in order in single
/// precision. (Field by field: building a temporary and copying it costs a
/// stalled store-to-load forward per voxel.)
void run_gaussian(const KeyedPoint* begin, const KeyedPoint* end, std::uint64_t stamp,
                  Distribution& g) noexcept {
  float sx = 0, sy = 0, sz = 0;
  for (const KeyedPoint* p = begin; p != end; ++p) {
    sx += p->x;
    sy += p->y;
    sz += p->z;
  }
  const auto count = static_cast<std::uint64_t>(end - begin);
  const auto n = static_cast<float>(count);
  const float mx = sx / n, my = sy / n, mz = sz / n;
  float xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
  for (const KeyedPoint* p = begin; p != end; ++p) {
    const float dx = p->x - mx, dy = p->y - my, dz = p->z - mz;
    xx += dx * dx;
    xy += dx * dy;
    xz += dx * dz;
    yy += dy * dy;
    yz += dy * dz;
    zz += dz * dz;
  }
  const float inv_n = 1.0f / n;
  g.count = count;
  g.last_stamp = stamp;
  g.mean.x() = mx;
  g.mean.y() = my;
  g.mean.z() = mz;
  g.covariance.xx = inv_n * xx;
  g.covariance.xy = inv_n * xy;
  g.covariance.xz = inv_n * xz;
  g.covariance.yy = inv_n * yy;
  g.covariance.yz = inv_n * yz;
  g.covariance.zz = inv_n * zz;
}

/// What run_gaussian gives for one finite point p, without its divisions:
/// mean 0 + p (exact, only −0 turns +0), every deviation p − mean exactly
/// +0, so the covariance is +0 throughout. (The mean lies in p's own cell,
/// −0 and +0 sharing cell 0, so its key is p's key.)
void single_point_gaussian(const KeyedPoint& p, std::uint64_t stamp, Distribution& g) noexcept {
  g.count = 1;
  g.last_stamp = stamp;
  g.mean.x() = 0.0f + p.x;
  g.mean.y() = 0.0f + p.y;
  g.mean.z() = 0.0f + p.z;
  g.covariance = SymMat3f{};
}

}  // namespace

static_assert(sizeof(Voxel) == 64, "one voxel per cache line");

platform::Result<LocalMap> LocalMap::create(std::uint64_t capacity, NeighbourMode mode,
                                            float resolution, float sensitivity) {
  if (capacity > kMaxCapacity) {
    return platform::Error(fmt::format("local map capacity {} is above the limit of {} voxels",
                                       capacity, kMaxCapacity),
                           platform::ErrorKind::Value);
  }
  if (static_cast<std::uint8_t>(mode) > static_cast<std::uint8_t>(NeighbourMode::Block)) {
    return platform::Error(fmt::format("unknown neighbour mode {}", static_cast<unsigned>(mode)),
                           platform::ErrorKind::Value);
  }
  try {
    return LocalMap(capacity, mode, resolution, sensitivity);
  } catch (const std::bad_alloc&) {
    return platform::Error(fmt::format("not enough memory for a local map of {} voxels", capacity));
  }
}

LocalMap::LocalMap(std::uint64_t capacity, NeighbourMode mode, float resolution, float sensitivity)
    : slots_(capacity),
      key_index_(capacity),
      ranking_(std::make_unique<EvictionRanking>(capacity)),
      capacity_(capacity),
      sensitivity_(sensitivity),
      resolution_(resolution),
      inv_resolution_(1.0f / resolution),
      neighbour_mode_(mode) {}

LocalMap::LocalMap(LocalMap&&) noexcept = default;
LocalMap& LocalMap::operator=(LocalMap&&) noexcept = default;
LocalMap::~LocalMap() = default;

std::span<const std::uint32_t> LocalMap::eviction_order() const noexcept {
  return ranking_->order();
}

const Voxel* LocalMap::find(std::int32_t key) const noexcept {
  const std::uint32_t slot = key_index_.find(key);
  if (slot == KeyIndex::kNone || !slots_[slot].occupied) return nullptr;
  return &slots_[slot];
}

void LocalMap::file_scan(std::uint64_t stamp) {
  current_stamp_ = stamp;
  // A non-finite coordinate keys to cell 0 on its axis: grouped with finite
  // points there, it would make their voxel's Gaussian non-finite and so
  // drop them too.
  std::erase_if(transformed_, [](const KeyedPoint& p) {
    return !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
  });
  transformed_temp_.resize(transformed_.size());
  const std::span<KeyedPoint> sorted = detail::radix_sort(
      std::span<KeyedPoint>(transformed_), std::span<KeyedPoint>(transformed_temp_), ordered_key);
  if (sorted.data() != transformed_.data()) transformed_.swap(transformed_temp_);

  // One Gaussian per run of equal keys, in ascending key order, filed under
  // the key of its mean; runs are independent, so they are summed in parallel.
  // (Every start is written, only a new key advances: runs of one point
  // are too common for a branch to predict.)
  const std::size_t points = transformed_.size();
  run_starts_.resize(points + 1);
  std::size_t runs = 0;
  for (std::size_t i = 0; i < points; ++i) {
    run_starts_[runs] = i;
    runs += (i == 0 || transformed_[i].key != transformed_[i - 1].key) ? std::size_t{1} : 0;
  }
  run_starts_[runs] = points;
  run_gaussians_.resize(runs);
  detail::for_each_in_blocks(runs, [&](std::size_t r) {
    KeyedPoint* const begin = transformed_.data() + run_starts_[r];
    KeyedPoint* const end = transformed_.data() + run_starts_[r + 1];
    KeyedGaussian& out = run_gaussians_[r];
    if (end - begin == 1) {
      single_point_gaussian(*begin, stamp, out.gaussian);
      out.key = begin->key;
      out.finite = true;
      return;
    }
    if (end - begin > 1) std::sort(begin, end, bits_less);
    run_gaussian(begin, end, stamp, out.gaussian);
    const Distribution& g = out.gaussian;
    out.key = voxel_hash_scaled(g.mean.x(), g.mean.y(), g.mean.z(), inv_resolution_);
    // Sums of finite points may still overflow; a non-finite Gaussian would
    // poison its voxel for good: leave it out.
    out.finite = g.mean.allFinite() && g.covariance.all_finite();
  });

  // Filing is bound by memory latency: ask for the buckets, slots and
  // victims of the Gaussians a few steps ahead. The look-ahead only warms
  // the cache, and the slot it found is a hint the filing checks against
  // the map as it is by then.
  constexpr std::size_t kAhead = 8;
  const std::size_t n = run_gaussians_.size();
  ranking_->reserve_changes(n);  // one change per Gaussian at most: no allocation below
  std::array<std::uint32_t, kAhead> hints;
  hints.fill(KeyIndex::kNone);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 * kAhead < n) key_index_.prefetch(run_gaussians_[i + 2 * kAhead].key);
    // Written kAhead steps ago for this Gaussian; now for the one kAhead on.
    std::uint32_t& hint = hints[i % kAhead];
    const std::uint32_t slot_hint = hint;
    hint = KeyIndex::kNone;
    if (i + kAhead < n) {
      hint = key_index_.find(run_gaussians_[i + kAhead].key);
      if (hint != KeyIndex::kNone) __builtin_prefetch(&slots_[hint]);
    }
    if (used_ == capacity_ && cursor_ + 2 * kAhead < capacity_) {
      const std::span<const std::uint32_t> order = ranking_->order();
      __builtin_prefetch(&slots_[order[cursor_ + 2 * kAhead]]);
      key_index_.prefetch(slots_[order[cursor_ + kAhead]].key);
    }
    if (run_gaussians_[i].finite) {
      insert_distribution(run_gaussians_[i].gaussian, run_gaussians_[i].key, stamp, slot_hint);
    }
  }
  const bool full = used_ == capacity_;
  ranking_->rebuild(stamp, full, cursor_);
  if (full) cursor_ = 0;
}

void LocalMap::insert_distribution(const Distribution& gaussian, std::int32_t key,
                                   std::uint64_t stamp, std::uint32_t hint) {
  // An occupied slot holding `key` is the one the index files it under
  // (keys are unique and always filed under their slot), so a hint that
  // still holds the key spares the look-up.
  const std::uint32_t found =
      hint != KeyIndex::kNone && slots_[hint].occupied && slots_[hint].key == key
          ? hint
          : key_index_.find(key);
  if (found != KeyIndex::kNone) {
    if (!slots_[found].occupied) throw std::logic_error("unresolved ref");
    Distribution& d = slots_[found].distribution;
    update_distribution(d, gaussian, stamp, sensitivity_);
    ranking_->record(found, d.last_stamp, d.count);
    return;
  }
  if (used_ < capacity_) {
    const auto slot = static_cast<std::uint32_t>(used_);
    slots_[slot] = Voxel{key, true, gaussian};
    ranking_->record(slot, gaussian.last_stamp, gaussian.count);
    ranking_->append(slot);
    key_index_.insert(key, slot);
    ++used_;
    return;
  }
  if (cursor_ >= capacity_) {
    platform::log::warn(kLogTarget,
                        "Replacing too many points inside LRU Cache. Increase the map capacity!");
    return;
  }
  const std::uint32_t victim = ranking_->victim(cursor_);
  if (victim == KeyIndex::kNone) throw std::logic_error("none at cursor but full map");
  ++cursor_;
  Voxel& voxel = slots_[victim];
  if (!key_index_.erase(voxel.key)) throw std::logic_error("voxel not found in lookup");
  voxel.key = key;
  voxel.distribution = gaussian;
  ranking_->record(victim, gaussian.last_stamp, gaussian.count);
  key_index_.insert(key, victim);
}

}  // namespace orvik
