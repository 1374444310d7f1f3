#include "imu/deskew.hpp"

#include "platform/parallel.hpp"

namespace tavrine_reg {

std::size_t locate_pose(std::span<const PoseBufferEntry> poses, double t) noexcept {
  const std::size_t n = poses.size();
  if (n == 0) return 0;
  std::size_t base = 0;
  std::size_t size = n;
  while (size > 1) {
    const std::size_t half = size / 2;
    const std::size_t mid = base + half;
    if (!(poses[mid].time > t)) base = mid;
    size -= half;
  }
  const double e = poses[base].time;
  if (e == t) return base;
  return e < t ? base + 1 : base;
}

void deskew_point(const DeskewFrame& frame, brisel::ScanPoint& point) noexcept {
  const std::size_t n = frame.poses.size();
  if (n == 0) return;
  const double t = static_cast<double>(point.time) + frame.point_time_offset;
  const std::size_t i = locate_pose(frame.poses, t);
  if (i >= n) return;  // after the last recorded pose: left where it was captured
  // At or before the first pose the first pose serves as both ends (dt = 0).
  const PoseBufferEntry& L = frame.poses[i == 0 ? 0 : i - 1];
  const PoseBufferEntry& S = frame.poses[i];
  const double elapsed = t - L.time;
  const double dt = elapsed > 0.0 ? elapsed : 0.0;  // also 0 for a NaN time

  const Quat q_t = compose(L.attitude, so3_exp(S.body_rate * dt));
  const Vec3 p_t = L.position + L.velocity * dt + 0.5 * S.world_acceleration * dt * dt;

  const Vec3 x(point.x, point.y, point.z);
  const Vec3 x_imu = frame.extrinsic_rotation * x + frame.extrinsic_translation;
  const Vec3 x_world = q_t.toRotationMatrix() * x_imu + p_t;
  const Vec3 x_end = frame.end_rotation_t * (x_world - frame.end_position);
  const Vec3 x_lidar = frame.extrinsic_rotation_t * (x_end - frame.extrinsic_translation);
  point.x = static_cast<float>(x_lidar.x());
  point.y = static_cast<float>(x_lidar.y());
  point.z = static_cast<float>(x_lidar.z());
}

void deskew_points(const DeskewFrame& frame, std::vector<brisel::ScanPoint>& points,
                   std::vector<brisel::ScanPoint>* full_cloud) {
  const std::size_t first = points.size();
  const std::size_t total = first + (full_cloud != nullptr ? full_cloud->size() : 0);
  platform::parallel::for_each(total, [&](std::size_t k) {
    deskew_point(frame, k < first ? points[k] : (*full_cloud)[k - first]);
  });
}

}  // namespace tavrine_reg
