#include "registration/plane_match.hpp"

#include <bit>
#include <cmath>

#include "orvik/voxel_hash.hpp"

namespace tavrine_reg {
namespace {

// Cells with every index in (−2^20, 2^20) are cached (±524 km at 0.5 m);
// others go to the map each time.
constexpr std::int64_t kCellBias = std::int64_t{1} << 20;
constexpr int kMaxProbes = 16;

// The cell packed into bits 1–63 (21 bits each, each biased index at least 1,
// so never 0), or 0 when it does not fit.
std::uint64_t packed_cell(std::int32_t ix, std::int32_t iy, std::int32_t iz) noexcept {
  const std::int64_t a = std::int64_t{ix} + kCellBias;
  const std::int64_t b = std::int64_t{iy} + kCellBias;
  const std::int64_t c = std::int64_t{iz} + kCellBias;
  constexpr std::int64_t kLimit = 2 * kCellBias;
  if (a <= 0 || b <= 0 || c <= 0 || a >= kLimit || b >= kLimit || c >= kLimit) return 0;
  return (static_cast<std::uint64_t>(a) << 43) | (static_cast<std::uint64_t>(b) << 22) |
         (static_cast<std::uint64_t>(c) << 1);
}

std::size_t slot_of(std::uint64_t key, std::size_t size) noexcept {
  // Fibonacci hashing: the high bits of the product spread neighbouring cells.
  const std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> 32) & (size - 1);
}

}  // namespace

void PlaneCache::reset(std::size_t cells) {
  std::size_t wanted = std::bit_ceil(cells < 512 ? std::size_t{1024} : 2 * cells);
  if (wanted > size_) {
    keys_ = std::make_unique<std::atomic<std::uint64_t>[]>(wanted);
    fits_ = std::make_unique<orvik::PlaneFit[]>(wanted);
    size_ = wanted;
  }
  for (std::size_t i = 0; i < size_; ++i) keys_[i].store(0, std::memory_order_relaxed);
}

orvik::PlaneFit PlaneCache::fit(const orvik::LocalMap& map, const Eigen::Vector3f& p) noexcept {
  const float inv = map.inv_resolution();
  const std::uint64_t key =
      packed_cell(orvik::cell_index(p.x() * inv), orvik::cell_index(p.y() * inv),
                  orvik::cell_index(p.z() * inv));
  if (key == 0 || size_ == 0) return map.plane_query(p);
  std::size_t s = slot_of(key, size_);
  for (int probe = 0; probe < kMaxProbes; ++probe, s = (s + 1) & (size_ - 1)) {
    std::uint64_t held = keys_[s].load(std::memory_order_acquire);
    if (held == 0 && keys_[s].compare_exchange_strong(held, key, std::memory_order_acquire)) {
      const orvik::PlaneFit fit = map.plane_query(p);
      fits_[s] = fit;
      keys_[s].store(key | 1, std::memory_order_release);
      return fit;
    }
    if ((held & ~std::uint64_t{1}) == key) {
      return (held & 1) != 0 ? fits_[s] : map.plane_query(p);
    }
  }
  return map.plane_query(p);
}

std::optional<Correspondence> match_point_to_plane(const brisel::ScanPoint& point,
                                                   const SearchContext& context,
                                                   PlaneCache* cache) noexcept {
  const Eigen::Vector3f p(point.x, point.y, point.z);
  const Eigen::Vector3f p_imu = context.extrinsic_rotation * p + context.extrinsic_translation;
  const Eigen::Vector3f p_world = context.attitude * p_imu + context.position;
  const orvik::PlaneFit plane =
      cache != nullptr ? cache->fit(*context.map, p_world) : context.map->plane_query(p_world);
  if (!plane.found) return std::nullopt;
  const float r = plane.normal.dot(p_world) + plane.d;
  const float range2 = std::max(p.x() * p.x() + p.y() * p.y() + p.z() * p.z(), 1e-9f);
  const float score = 1.0f - 0.9f * std::abs(r) / std::sqrt(std::sqrt(range2));
  if (!(score > 0.9f)) return std::nullopt;
  return Correspondence{p, plane.d, plane.normal};
}

}  // namespace tavrine_reg
