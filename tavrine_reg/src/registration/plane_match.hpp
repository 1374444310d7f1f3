#pragma once

// The plane search of the point-to-plane correction: each scan point, moved
// into the world by the current state in single precision, is matched to the
// local plane the map fits around it, and kept when its residual is small
// for its range.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brisel/messages.hpp"
#include "orvik/local_map.hpp"

namespace tavrine_reg {

/// One point accepted by the plane search: world points q on its plane
/// satisfy normal·q + d = 0.
struct Correspondence {
  Eigen::Vector3f body;    ///< the scan point, LiDAR frame, m
  float d = 0.0f;          ///< plane offset, m
  Eigen::Vector3f normal;  ///< unit
};

/// The state the search moves points by, narrowed to single precision.
struct SearchContext {
  Eigen::Quaternionf extrinsic_rotation;  ///< LiDAR → IMU
  Eigen::Vector3f extrinsic_translation;
  Eigen::Quaternionf attitude;  ///< IMU → world
  Eigen::Vector3f position;
  const orvik::LocalMap* map = nullptr;
};

/// A query cell: the voxel indices of a world point (`orvik::cell_index`).
using Cell = std::array<std::int32_t, 3>;

/// The plane fits of one correction, by query cell. A fit depends only on
/// the cell of the query point and the map, which does not change while a
/// correction runs, so every point of every iteration that lands in a cell
/// already seen reuses its fit. Lookups and insertions are lock-free and may
/// run on many threads at once: the first thread to claim a cell computes
/// and publishes its fit; a thread that finds a claimed cell still being
/// computed computes the same fit itself. The answers are therefore those of
/// the map whatever the timing.
class PlaneCache {
 public:
  /// Empties the cache and makes room for about `cells` cells. Not to be
  /// called while a lookup runs.
  void reset(std::size_t cells);

  /// The fit of `cell`, the query cell of world point `p` (m);
  /// `map.plane_query(p)`.
  orvik::PlaneFit fit(const orvik::LocalMap& map, const Eigen::Vector3f& p,
                      const Cell& cell) noexcept;

 private:
  // A slot's key word: 0 empty, else the packed cell with bit 0 set once the
  // fit is published.
  std::unique_ptr<std::atomic<std::uint64_t>[]> keys_;
  std::unique_ptr<orvik::PlaneFit[]> fits_;
  std::size_t size_ = 0;  // a power of two, or 0
};

/// The plane search of one correction, all its iterations. Points move
/// little from one iteration to the next, so besides the fits by cell it
/// keeps per point what the iterations share: the point in the IMU frame
/// (while the extrinsic stays bit for bit the same), the root of its range,
/// and the cell and fit it had last; a point still in that cell skips the
/// cache. Every answer is that of `match_point_to_plane`.
class PlaneSearch {
 public:
  /// Starts a correction of `points`, which must outlive every `run` until
  /// the next start. Every run until then must query the same, unchanged map.
  void start(std::span<const brisel::ScanPoint> points);

  /// One iteration: `out` := the correspondences of all points at the state
  /// in `context`, in point order. Parallel over fixed blocks of points; the
  /// result does not depend on the number of threads.
  void run(const SearchContext& context, std::vector<Correspondence>& out);

 private:
  struct Memo {
    Eigen::Vector3f imu;  // R_ext·p + t_ext at the extrinsic kept below
    float root_range;     // the score's √√range
    Cell cell;            // of the last iteration, when `known`
    orvik::PlaneFit fit;  // of `cell`
    bool known;
  };

  PlaneCache cache_;
  std::span<const brisel::ScanPoint> points_;
  std::vector<Memo> memo_;
  bool fresh_ = true;  // no run since start: the memo holds nothing
  // The extrinsic the memo's IMU-frame points were computed with.
  Eigen::Quaternionf extrinsic_rotation_;
  Eigen::Vector3f extrinsic_translation_;
  std::vector<Correspondence> block_matches_;  // per block of points, before joining
  std::vector<std::size_t> block_offsets_;     // each block's count, then its place
};

/// `match_point_to_plane`: the correspondence of `point` (x, y, z used), or
/// nothing when the map has no plane there or the score
/// 1 − 0.9·|r|/√range is at most 0.9 (r the point's distance to the plane,
/// range floored at √1e-9). Single precision throughout; fits straight
/// from the map.
std::optional<Correspondence> match_point_to_plane(const brisel::ScanPoint& point,
                                                   const SearchContext& context) noexcept;

}  // namespace tavrine_reg
