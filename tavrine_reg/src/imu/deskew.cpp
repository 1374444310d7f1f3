#include "imu/deskew.hpp"

#include <bit>
#include <cstdint>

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

namespace {

// The products of the frame that no point time changes.
struct FrameProducts {
  Mat3 to_end;       ///< A = R_extᵀ·R_endᵀ
  Quat to_end_q;     ///< A as a quaternion
  Quat extrinsic_q;  ///< R_ext as a quaternion
  Vec3 ext_back;     ///< b = R_extᵀ·t_ext

  explicit FrameProducts(const DeskewFrame& frame) noexcept
      : to_end(frame.extrinsic_rotation_t * frame.end_rotation_t),
        to_end_q(to_end),
        extrinsic_q(frame.extrinsic_rotation),
        ext_back(frame.extrinsic_rotation_t * frame.extrinsic_translation) {}
};

// What deskew does to every point of one capture time: x' = rotation·x +
// translation, or nothing when `moves` is false.
struct PointMotion {
  Mat3 rotation = Mat3::Identity();
  Vec3 translation = Vec3::Zero();
  bool moves = false;
};

// The motion of a point captured at `time` (the stored float). A function of
// the time's value alone, so points that share a time may share the result.
PointMotion motion_at(const DeskewFrame& frame, const FrameProducts& products,
                      float time) noexcept {
  PointMotion m;
  const std::size_t n = frame.poses.size();
  if (n == 0) return m;
  const double t = static_cast<double>(time) + frame.point_time_offset;
  const std::size_t i = locate_pose(frame.poses, t);
  if (i >= n) return m;  // after the last recorded pose: left where it was captured
  // At or before the first pose the first pose serves as both ends (dt = 0).
  const PoseBufferEntry& L = frame.poses[i == 0 ? 0 : i - 1];
  const PoseBufferEntry& S = frame.poses[i];
  const double elapsed = t - L.time;
  const double dt = elapsed > 0.0 ? elapsed : 0.0;  // also 0 for a NaN time

  const Quat q_t = compose(L.attitude, so3_exp(S.body_rate * dt));
  const Vec3 p_t = L.position + L.velocity * dt + 0.5 * S.world_acceleration * dt * dt;
  // The chain IMU at t → world → IMU at the end → LiDAR at the end, applied
  // to x_I = R_ext·x + t_ext, folded into one affine map (A = R_extᵀ·R_endᵀ,
  // b = R_extᵀ·t_ext, M = A·R_t·R_ext, formed as one quaternion product):
  //   x' = R_extᵀ·(R_endᵀ·(R_t·x_I + p_t − p_end) − t_ext)
  //      = M·x + M·b + A·(p_t − p_end) − b.
  // The difference p_t − p_end is taken before any rotation, so large world
  // positions cancel exactly as in the step-by-step chain.
  m.rotation = (products.to_end_q * q_t * products.extrinsic_q).toRotationMatrix();
  m.translation = m.rotation * products.ext_back + products.to_end * (p_t - frame.end_position) -
                  products.ext_back;
  m.moves = true;
  return m;
}

void apply(const PointMotion& m, brisel::ScanPoint& point) noexcept {
  if (!m.moves) return;
  const Vec3 x = m.rotation * Vec3(point.x, point.y, point.z) + m.translation;
  point.x = static_cast<float>(x.x());
  point.y = static_cast<float>(x.y());
  point.z = static_cast<float>(x.z());
}

}  // namespace

void deskew_point(const DeskewFrame& frame, brisel::ScanPoint& point) noexcept {
  apply(motion_at(frame, FrameProducts(frame), point.time), point);
}

void deskew_points(const DeskewFrame& frame, std::vector<brisel::ScanPoint>& points,
                   std::vector<brisel::ScanPoint>* full_cloud) {
  const FrameProducts products(frame);
  const std::size_t first = points.size();
  const std::size_t total = first + (full_cloud != nullptr ? full_cloud->size() : 0);
  // A spinning sensor fires all rings of a column at once and both lists are
  // ordered by time, so neighbours mostly share a time: each range keeps the
  // motion of the last time it saw. The motion depends on the time alone,
  // never on where a range starts, so the result is the same for any number
  // of threads, and the same as deskew_point's.
  platform::parallel::for_each_range(total, [&](std::size_t begin, std::size_t end) {
    PointMotion motion;
    std::uint32_t last_time = 0;
    bool have = false;
    for (std::size_t k = begin; k != end; ++k) {
      brisel::ScanPoint& point = k < first ? points[k] : (*full_cloud)[k - first];
      // Compared by bit pattern: NaN times share their motion too, and 0 and
      // −0, which give the same motion, merely compute it twice.
      const auto time = std::bit_cast<std::uint32_t>(point.time);
      if (!have || time != last_time) {
        motion = motion_at(frame, products, point.time);
        last_time = time;
        have = true;
      }
      apply(motion, point);
    }
  });
}

}  // namespace tavrine_reg
