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
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "orvik/distribution.hpp"
#include "orvik/key_index.hpp"
#include "orvik/voxel_hash.hpp"
#include "platform/error.hpp"
#include "platform/parallel.hpp"

namespace orvik {

class EvictionRanking;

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

/// A single-precision value, whatever its reference and const qualifiers.
/// (The parentheses keep the formatter from splitting the template-id.)
template <class T>
concept SinglePrecision = (std::same_as<std::remove_cvref_t<T>, float>);

/// Any point record with single-precision members x, y, z (metres).
template <class P>
concept XyzPoint = requires(const P& p) {
  { p.x } -> SinglePrecision;
  { p.y } -> SinglePrecision;
  { p.z } -> SinglePrecision;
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

  LocalMap(LocalMap&&) noexcept;
  LocalMap& operator=(LocalMap&&) noexcept;
  ~LocalMap();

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
  std::span<const std::uint32_t> eviction_order() const noexcept;
  /// The occupied voxel filed under `key`, or nullptr.
  const Voxel* find(std::int32_t key) const noexcept;

 private:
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

  std::vector<Voxel> slots_;
  KeyIndex key_index_;
  std::unique_ptr<EvictionRanking> ranking_;
  // Working lists of insert_scan, reused by every scan.
  std::vector<KeyedPoint> transformed_, transformed_temp_;
  std::vector<std::size_t> run_starts_;
  std::vector<KeyedGaussian> run_gaussians_;
  std::uint64_t used_ = 0;
  std::uint64_t cursor_ = 0;
  std::uint64_t capacity_;
  std::uint64_t current_stamp_ = 0;
  float sensitivity_;
  float resolution_;
  float inv_resolution_;
  NeighbourMode neighbour_mode_;
};

}  // namespace orvik
