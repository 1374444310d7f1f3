#include "registration/plane_match.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "orvik/voxel_hash.hpp"
#include "platform/parallel.hpp"

namespace tavrine_reg {
namespace {

// Cells with every index in (−2^20, 2^20) are cached (±524 km at 0.5 m);
// others go to the map each time.
constexpr std::int64_t kCellBias = std::int64_t{1} << 20;
constexpr int kMaxProbes = 16;

// Points per block of the parallel search. Fixed, so that the blocks are the
// same for any thread count.
constexpr std::size_t kBlock = 1024;

// The cell packed into bits 1–63 (21 bits each, each biased index at least 1,
// so never 0), or 0 when it does not fit.
std::uint64_t packed_cell(const Cell& cell) noexcept {
  const std::int64_t a = std::int64_t{cell[0]} + kCellBias;
  const std::int64_t b = std::int64_t{cell[1]} + kCellBias;
  const std::int64_t c = std::int64_t{cell[2]} + kCellBias;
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

inline Cell cell_of(const Eigen::Vector3f& p, float inv_resolution) noexcept {
  return {orvik::cell_index(p.x() * inv_resolution), orvik::cell_index(p.y() * inv_resolution),
          orvik::cell_index(p.z() * inv_resolution)};
}

// q·v, operation for operation as Eigen's quaternion product (v + w·t +
// q⃗ × t with t = 2·q⃗ × v), written out so that the hot loop inlines it.
inline Eigen::Vector3f rotate(const Eigen::Quaternionf& q, const Eigen::Vector3f& v) noexcept {
  const float qx = q.x(), qy = q.y(), qz = q.z(), qw = q.w();
  float tx = qy * v.z() - qz * v.y();
  float ty = qz * v.x() - qx * v.z();
  float tz = qx * v.y() - qy * v.x();
  tx += tx;
  ty += ty;
  tz += tz;
  return {v.x() + qw * tx + (qy * tz - qz * ty), v.y() + qw * ty + (qz * tx - qx * tz),
          v.z() + qw * tz + (qx * ty - qy * tx)};
}

inline Eigen::Vector3f to_imu(const SearchContext& context, const Eigen::Vector3f& p) noexcept {
  return rotate(context.extrinsic_rotation, p) + context.extrinsic_translation;
}

inline Eigen::Vector3f to_world(const SearchContext& context,
                                const Eigen::Vector3f& p_imu) noexcept {
  return rotate(context.attitude, p_imu) + context.position;
}

// √√ρ² with ρ² = max(|p|², 1e-9): the scale of the acceptance test.
float root_range(const Eigen::Vector3f& p) noexcept {
  const float range2 = std::max(p.x() * p.x() + p.y() * p.y() + p.z() * p.z(), 1e-9f);
  return std::sqrt(std::sqrt(range2));
}

// The score test of a point at world position w whose range gives `root`.
inline bool accepted(const orvik::PlaneFit& plane, const Eigen::Vector3f& w, float root) noexcept {
  if (!plane.found) return false;
  const float r = plane.normal.dot(w) + plane.d;
  const float score = 1.0f - 0.9f * std::abs(r) / root;
  return score > 0.9f;
}

// (std::array's operator== calls memcmp, which costs more than the search's
// whole test of a point.)
inline bool same_cell(const Cell& a, const Cell& b) noexcept {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

bool same_bits(const Eigen::Quaternionf& a, const Eigen::Quaternionf& b) noexcept {
  return std::memcmp(a.coeffs().data(), b.coeffs().data(), 4 * sizeof(float)) == 0;
}

bool same_bits(const Eigen::Vector3f& a, const Eigen::Vector3f& b) noexcept {
  return std::memcmp(a.data(), b.data(), 3 * sizeof(float)) == 0;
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

orvik::PlaneFit PlaneCache::fit(const orvik::LocalMap& map, const Eigen::Vector3f& p,
                                const Cell& cell) noexcept {
  const std::uint64_t key = packed_cell(cell);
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

void PlaneSearch::start(std::span<const brisel::ScanPoint> points) {
  points_ = points;
  cache_.reset(points.size());
  memo_.resize(points.size());
  fresh_ = true;
}

void PlaneSearch::run(const SearchContext& context, std::vector<Correspondence>& out) {
  // The first run fills the memo; the IMU-frame points hold as long as the
  // narrowed extrinsic does.
  const bool fresh = fresh_;
  const bool refresh = fresh || !same_bits(context.extrinsic_rotation, extrinsic_rotation_) ||
                       !same_bits(context.extrinsic_translation, extrinsic_translation_);
  extrinsic_rotation_ = context.extrinsic_rotation;
  extrinsic_translation_ = context.extrinsic_translation;
  fresh_ = false;

  const orvik::LocalMap& map = *context.map;
  const float inv_resolution = map.inv_resolution();
  const std::size_t n = points_.size();
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  block_matches_.resize(n);
  block_offsets_.assign(blocks + 1, 0);
  platform::parallel::for_each(blocks, [&](std::size_t b) {
    const std::size_t begin = b * kBlock;
    const std::size_t end = std::min(n, begin + kBlock);
    std::size_t kept = begin;
    for (std::size_t i = begin; i != end; ++i) {
      Memo& m = memo_[i];
      const Eigen::Vector3f p(points_[i].x, points_[i].y, points_[i].z);
      if (fresh) {
        m.root_range = root_range(p);
        m.known = false;
      }
      if (refresh) m.imu = to_imu(context, p);
      const Eigen::Vector3f w = to_world(context, m.imu);
      const Cell cell = cell_of(w, inv_resolution);
      if (!m.known || !same_cell(m.cell, cell)) {
        m.fit = cache_.fit(map, w, cell);
        m.cell = cell;
        m.known = true;
      }
      if (accepted(m.fit, w, m.root_range)) {
        block_matches_[kept++] = Correspondence{p, m.fit.d, m.fit.normal};
      }
    }
    block_offsets_[b] = kept - begin;
  });
  // The counts become each block's place in `out` (exclusive prefix sums,
  // the total last); then every block copies its matches there.
  std::size_t total = 0;
  for (std::size_t& offset : block_offsets_) {
    const std::size_t count = offset;
    offset = total;
    total += count;
  }
  out.resize(total);
  platform::parallel::for_each(blocks, [&](std::size_t b) {
    const auto first = block_matches_.begin() + static_cast<std::ptrdiff_t>(b * kBlock);
    const auto count = static_cast<std::ptrdiff_t>(block_offsets_[b + 1] - block_offsets_[b]);
    std::copy(first, first + count, out.begin() + static_cast<std::ptrdiff_t>(block_offsets_[b]));
  });
}

std::optional<Correspondence> match_point_to_plane(const brisel::ScanPoint& point,
                                                   const SearchContext& context) noexcept {
  const Eigen::Vector3f p(point.x, point.y, point.z);
  const Eigen::Vector3f w = to_world(context, to_imu(context, p));
  const orvik::PlaneFit plane = context.map->plane_query(w);
  if (!accepted(plane, w, root_range(p))) return std::nullopt;
  return Correspondence{p, plane.d, plane.normal};
}

}  // namespace tavrine_reg
