#pragma once

// Per-point deskew: moves a point from the LiDAR frame at its capture time to
// the LiDAR frame at the end of the scan, using the poses recorded while the
// filter was propagated through the scan's IMU samples.

#include <cstddef>
#include <span>
#include <vector>

#include "brisel/messages.hpp"
#include "iekf/so3.hpp"

namespace tavrine_reg {

/// One recorded pose: the state after one IMU sample's step.
struct PoseBufferEntry {
  double time = 0.0;                       ///< s after the scan's own start
  Vec3 world_acceleration = Vec3::Zero();  ///< R·(a·k − b_a) + g, m/s²
  Vec3 body_rate = Vec3::Zero();           ///< rate minus gyroscope bias, rad/s
  Vec3 velocity = Vec3::Zero();            ///< world frame, m/s
  Quat attitude = Quat::Identity();        ///< IMU → world, w >= 0
  Vec3 position = Vec3::Zero();            ///< world frame, m
};

/// Read-only inputs shared by every point of one scan.
struct DeskewFrame {
  /// Entry times are normally ascending, the first at 0; after a dropped
  /// scan later entries can lie before 0.
  std::span<const PoseBufferEntry> poses;
  Mat3 end_rotation_t = Mat3::Identity();        ///< R_endᵀ: world → IMU at the scan's end
  Vec3 end_position = Vec3::Zero();              ///< p_end, world frame
  Mat3 extrinsic_rotation = Mat3::Identity();    ///< R_ext: LiDAR → IMU
  Mat3 extrinsic_rotation_t = Mat3::Identity();  ///< R_extᵀ
  Vec3 extrinsic_translation = Vec3::Zero();     ///< t_ext
  /// Added to a point's time (in double precision) gives seconds after the
  /// scan's own start.
  double point_time_offset = 0.0;
};

/// Position of time `t` in the pose buffer by binary search on the entry
/// times: the index of an entry whose time equals t (any one of several), or
/// else the number of entries below t. Defined for any order of the entries
/// (the search does not depend on them being sorted to terminate).
std::size_t locate_pose(std::span<const PoseBufferEntry> poses, double t) noexcept;

/// Rewrites x, y, z of `point` at the end of the scan. Between entries i − 1
/// and i the attitude is L.attitude ⊗ Exp(S.body_rate·dt) and the position
/// L.position + L.velocity·dt + ½·S.world_acceleration·dt² (L = entry i − 1,
/// S = entry i, dt = t − L.time, at least 0). A point at or before the first
/// entry is moved with the first pose; a point after the last entry keeps its
/// coordinates. Arithmetic in double precision, stored rounded to float.
void deskew_point(const DeskewFrame& frame, brisel::ScanPoint& point) noexcept;

/// deskew_point over `points` and, when not null, `full_cloud`, in parallel on
/// the worker pool, with the same result bit for bit whatever the number of
/// threads. Consecutive points with the same time share one pose, so lists
/// ordered by time, whose columns share a time, cost little more than one
/// affine map per point. Returns when every point is done.
void deskew_points(const DeskewFrame& frame, std::vector<brisel::ScanPoint>& points,
                   std::vector<brisel::ScanPoint>* full_cloud);

}  // namespace tavrine_reg
