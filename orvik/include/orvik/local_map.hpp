#pragma once

// The local map: a fixed-capacity hashed map of voxels on a grid anchored at
// the world origin, each holding the Gaussian of the points that fell into it.
// Scans are grouped by voxel and blended in (see update_distribution); once
// the map is full, new voxels replace old ones, those with the largest age
// (in scan numbers since their last update) per point held first. The map
// answers plane fits around any world point.
//
// The map has no lock of its own: insert_scan must not overlap any other
// call; plane_query may run on many threads at once while nothing inserts.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "orvik/distribution.hpp"
#include "orvik/key_index.hpp"
#include "orvik/voxel_hash.hpp"
#include "platform/error.hpp"
#include "platform/parallel.hpp"

namespace orvik {

/// Which cells around the query cell a plane query pools: `Cell` only (1),
/// with its 6 face neighbours (`Faces`, 7), also the 12 edge neighbours
/// (`Edges`, 19), also the 8 corner neighbours (`Block`, 27: the 3×3×3 block).
enum class NeighbourMode : std::uint8_t { Cell = 0, Faces = 1, Edges = 2, Block = 3 };

/// A local plane: points x on it satisfy normal · x + d = 0. `normal` and `d`
/// mean nothing when `found` is false.
struct PlaneFit {
  bool found = false;
  Vec3f normal = Vec3f::Zero();  ///< unit length; its sign is arbitrary
  float d = 0.0f;                ///< metres
};

/// A rigid transform from scan to world coordinates.
struct Pose {
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();  ///< unit
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();         ///< metres
};

/// A point in world coordinates (metres) with the key of its voxel.
struct KeyedPoint {
  float x, y, z;
  std::int32_t key;
};

/// One storage slot of the map.
struct alignas(64) Voxel {
  std::int32_t key = 0;  ///< the key the Gaussian is filed under
  bool occupied = false;
  Distribution distribution;
};

/// Any point record with single-precision members x, y, z (metres).
template <class P>
concept XyzPoint = requires(const P& p) {
  requires std::same_as < std::remove_cvref_t<decltype(p.x)>,
  float > ;
  requires std::same_as < std::remove_cvref_t<decltype(p.y)>,
  float > ;
  requires std::same_as < std::remove_cvref_t<decltype(p.z)>,
  float > ;
};

namespace detail {

/// body(i) for i in [0, n), in parallel over blocks of consecutive indices,
/// each block a plain loop: items too cheap for one task each.
template <class Body>
void for_each_in_blocks(std::size_t n, Body&& body) {
  constexpr std::size_t kBlock = 1024;
  platform::parallel::for_each((n + kBlock - 1) / kBlock, [&](std::size_t block) {
    const std::size_t end = n - block * kBlock < kBlock ? n : (block + 1) * kBlock;
    for (std::size_t i = block * kBlock; i != end; ++i) body(i);
  });
}

}  // namespace detail

/// `transform_and_key`: each point rotated and translated into the world in
/// single precision (quaternion and translation narrowed once), keyed with
/// `voxel_hash` at side `resolution`. Written to `out` in input order,
/// reusing its storage.
template <XyzPoint P>
void transform_and_key(std::span<const P> points, const Pose& pose, float resolution,
                       std::vector<KeyedPoint>& out) {
  const float qi = static_cast<float>(pose.rotation.x());
  const float qj = static_cast<float>(pose.rotation.y());
  const float qk = static_cast<float>(pose.rotation.z());
  const float qw = static_cast<float>(pose.rotation.w());
  const float tx = static_cast<float>(pose.translation.x());
  const float ty = static_cast<float>(pose.translation.y());
  const float tz = static_cast<float>(pose.translation.z());
  const float inv = 1.0f / resolution;
  out.resize(points.size());
  detail::for_each_in_blocks(points.size(), [&](std::size_t i) {
    const float px = points[i].x, py = points[i].y, pz = points[i].z;
    // p' = p + w·t + v × t + translation with t = 2 (v × p), v = (i, j, k).
    const float ax = 2.0f * (qj * pz - qk * py);
    const float ay = 2.0f * (qk * px - qi * pz);
    const float az = 2.0f * (qi * py - qj * px);
    const float x = px + qw * ax + (qj * az - qk * ay) + tx;
    const float y = py + qw * ay + (qk * ax - qi * az) + ty;
    const float z = pz + qw * az + (qi * ay - qj * ax) + tz;
    out[i] = KeyedPoint{x, y, z, voxel_hash_scaled(x, y, z, inv)};
  });
}

class LocalMap {
 public:
  /// Largest capacity a map accepts.
  static constexpr std::uint64_t kMaxCapacity = std::uint64_t{1} << 31;

  /// `LocalMap::new`: an empty map of `capacity` voxels (used as given, 0
  /// allowed: every Gaussian is then dropped) of side `resolution` (metres),
  /// pooling `mode` neighbours in plane queries and blending with
  /// `sensitivity`. All storage is allocated here. Fails when the capacity
  /// is above kMaxCapacity or the memory is not there.
  static platform::Result<LocalMap> create(std::uint64_t capacity, NeighbourMode mode,
                                           float resolution, float sensitivity);

  /// Inserts one scan taken at `pose` (scan to world) with scan number
  /// `stamp`: one Gaussian per occupied voxel, blended into the voxel its
  /// mean falls in, or filed in a free slot, or replacing the next voxel of
  /// the eviction order once the map is full (with one Warn record per
  /// Gaussian dropped because the order is used up). Ends by recomputing the
  /// eviction order when the map is full. Points with a non-finite world
  /// coordinate are dropped before grouping; a voxel's Gaussian whose mean
  /// or covariance is not finite is not filed. The result does not depend on
  /// the number of threads. May throw std::bad_alloc when the scan is larger
  /// than every earlier one and the memory is not there.
  template <XyzPoint P>
  void insert_scan(std::span<const P> points, const Pose& pose, std::uint64_t stamp) {
    transform_and_key(points, pose, resolution_, transformed_);
    file_scan(stamp);
  }

  /// The plane fitted to the Gaussians of the query cell of `p` (world,
  /// metres) and its neighbours; found is false when the pooled points are
  /// fewer than 3, not flat enough (smallest eigenvalue above half the
  /// largest) or degenerate. Allocates nothing; safe from many threads.
  PlaneFit plane_query(const Vec3f& p) const noexcept;

  std::uint64_t capacity() const noexcept { return capacity_; }
  /// Occupied slots: 0 to used() − 1.
  std::uint64_t used() const noexcept { return used_; }
  /// Position in the eviction order of the next voxel to replace.
  std::uint64_t cursor() const noexcept { return cursor_; }
  /// Stamp of the scan inserted last (0 before any).
  std::uint64_t current_stamp() const noexcept { return current_stamp_; }
  float resolution() const noexcept { return resolution_; }
  float inv_resolution() const noexcept { return inv_resolution_; }
  NeighbourMode neighbour_mode() const noexcept { return neighbour_mode_; }
  /// All `capacity` slots.
  std::span<const Voxel> slots() const noexcept { return slots_; }
  /// Slot indices in eviction order, the next victim first. While the map
  /// fills, KeyIndex::kNone marks entries not yet filled. Once full, the
  /// order holds every slot once; in a large map only a leading part is
  /// ranked after a scan (more than the replacements to expect), the rest
  /// follows in slot order until a scan reaches it and ranks it.
  std::span<const std::uint32_t> eviction_order() const noexcept {
    return std::span<const std::uint32_t>(eviction_order_).first(capacity_);
  }
  /// The occupied voxel filed under `key`, or nullptr.
  const Voxel* find(std::int32_t key) const noexcept;

 private:
  /// Stamp and count of one slot's Gaussian as of the last rebuild, kept
  /// beside the slots so that a rebuild reads 16 bytes per slot, not 64.
  struct SlotUsage {
    std::uint64_t last_stamp;
    std::uint64_t count;
  };
  /// A slot's age and count as of the last rebuild.
  struct AgedSlot {
    std::uint64_t age;
    std::uint64_t count;
    std::uint32_t slot;
  };
  /// A scan's Gaussian of one voxel with the key it is filed under.
  struct KeyedGaussian {
    Distribution gaussian;
    std::int32_t key;
    bool finite;  // only a finite Gaussian is filed
  };

  LocalMap(std::uint64_t capacity, NeighbourMode mode, float resolution, float sensitivity);

  void file_scan(std::uint64_t stamp);
  /// Files one Gaussian under `key`; `hint` is a slot that may hold `key`
  /// (checked), or KeyIndex::kNone.
  void insert_distribution(const Distribution& gaussian, std::int32_t key, std::uint64_t stamp,
                           std::uint32_t hint);
  void rebuild_eviction_order(std::uint64_t stamp);
  AgedSlot aged(std::uint32_t slot) const noexcept;
  /// A slot's exact stamp and count as of the last rebuild.
  SlotUsage usage(std::uint32_t slot) const noexcept;
  /// Fills usage_ from the narrow snapshot (still exact) and keeps it from
  /// now on.
  void widen_usage() noexcept;
  /// Ranks the entries of the eviction order past the ranked prefix.
  void rank_remaining_victims();
  /// Exact eviction rank: larger age / count first, an empty voxel first of
  /// all, ties by slot.
  static bool ranks_before(const AgedSlot& a, const AgedSlot& b) noexcept;
  bool slot_ranks_before(std::uint32_t a, std::uint32_t b) const noexcept;
  /// Sorts `unsorted` (rank key above slot, given in slot order; all ages
  /// and counts below 2^53) by exact rank; `temp` is working space of the
  /// same size. Returns where the ranked items are: in either of the two.
  std::span<const std::uint64_t> rank_exactly(std::span<std::uint64_t> unsorted,
                                              std::span<std::uint64_t> temp) const;
  void set_eviction_order(std::span<const std::uint64_t> ranked, std::uint64_t begin);

  std::vector<Voxel> slots_;
  // One spare entry past `capacity`: scribble space of the rebuild.
  std::vector<std::uint32_t> eviction_order_;
  // Snapshot of the last rebuild, by slot: narrowed to 32 bits (saturating)
  // for the single-precision rank keys, and exact. While no stamp or count
  // has passed 32 bits the narrow snapshot is exact and usage_ is not kept;
  // from the first that does, usage_ holds the exact snapshot.
  std::vector<std::uint32_t> narrow_last_stamp_, narrow_count_;
  std::vector<SlotUsage> usage_;
  bool wide_usage_ = false;
  std::vector<std::uint32_t> rank_;
  // Working space of the ranking: rank key above slot.
  std::vector<std::uint64_t> items_, items_temp_;
  std::vector<std::uint32_t> bucket_counts_;  // by the top 16 bits of a rank key
  KeyIndex key_index_;
  // Working lists of insert_scan, reused by every scan.
  std::vector<KeyedPoint> transformed_, transformed_temp_;
  std::vector<std::size_t> run_starts_;
  std::vector<KeyedGaussian> run_gaussians_;
  // Slots changed since the last rebuild with their new stamp and count, in
  // the order of the changes (the last change of a slot is its state).
  struct Touched {
    std::uint64_t last_stamp;
    std::uint64_t count;
    std::uint32_t slot;
  };
  std::vector<Touched> touched_;
  std::uint64_t used_ = 0;
  std::uint64_t cursor_ = 0;
  std::uint64_t capacity_;
  /// Entries of eviction_order_ before this one are ranked; the rest are in
  /// slot order until rank_remaining_victims() runs.
  std::uint64_t ranked_prefix_;
  std::uint64_t current_stamp_ = 0;
  std::uint64_t snapshot_stamp_ = 0;  // stamp of the last rebuild
  bool counts_beyond_float_ = false;  // some count ever reached 2^24
  // Equal rank keys of the last rebuild mean equal ratios.
  bool keys_tell_ratios_apart_ = false;
  // Largest age (high half) and count (low half) per block of the key pass.
  std::vector<std::uint64_t> block_spread_;
  bool counts_beyond_exact_ = false;  // some count ever reached 2^53
  float sensitivity_;
  float resolution_;
  float inv_resolution_;
  NeighbourMode neighbour_mode_;
};

}  // namespace orvik
