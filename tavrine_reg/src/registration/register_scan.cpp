#include "registration/register_scan.hpp"

#include <cmath>
#include <limits>

namespace tavrine_reg {
namespace {

Quat from_reported(const std::array<double, 4>& q) { return Quat(q[3], q[0], q[1], q[2]); }

orvik::Pose map_pose(const RigidTransform& t) { return {t.rotation, t.translation}; }

// ceil(1.5·n) in single precision, saturated to the size type.
std::size_t correction_capacity(std::size_t n) {
  const float c = std::ceil(1.5f * static_cast<float>(n));
  constexpr auto kMax = static_cast<float>(std::numeric_limits<std::size_t>::max());
  return c >= kMax ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(c);
}

}  // namespace

RigidTransform corrected_lidar_pose(const NominalState& x) noexcept {
  const Quat q = from_reported(reported_quaternion(x.attitude));
  const Quat q_e = from_reported(reported_quaternion(x.extrinsic_rotation));
  RigidTransform pose;
  pose.rotation = q * q_e;
  pose.translation = x.position + q.toRotationMatrix() * x.extrinsic_translation;
  return pose;
}

RegistrationOutcome register_scan(RegistrationState& state, bool seeding,
                                  const RigidTransform& seed_pose,
                                  std::span<const brisel::ScanPoint> points,
                                  std::uint64_t scan_number, double stamp,
                                  platform::channel::Sender<brisel::ReadySignal>* ready,
                                  tavrine_core::TimingSet& timing) {
  TimingSpans spans(timing);
  if (seeding) {
    // Seeding scans come without IMU data and are all placed at the pose of
    // the start. After a start in motion they were taken along the way, and
    // together they would smear the map over the distance covered: the
    // first alone seeds it.
    if (!state.imu.started_moving || state.map.used() == 0) {
      state.map.insert_scan(points, map_pose(seed_pose), scan_number);
    }
    return {.seeded = true, .lidar_pose = {}};
  }
  if (state.map.used() > 0) {
    spans.start("ekf_correct");
    std::vector<Correspondence>& list = state.correction.correspondences;
    if (list.capacity() < points.size()) list.reserve(correction_capacity(points.size()));
    const CorrectionInput input{.points = points,
                                .max_iter = state.max_iter,
                                .noise = state.measurement_noise,
                                .stamp = stamp};
    ekf_correct(state.filter, input, state.map, state.correction, spans);
    spans.stop("ekf_correct");
  }
  const RigidTransform pose = corrected_lidar_pose(state.filter.state());
  if (ready != nullptr) (void)ready->send(brisel::ReadySignal{});
  spans.start("map_update");
  state.map.insert_scan(points, map_pose(pose), scan_number);
  spans.stop("map_update");
  return {.seeded = false, .lidar_pose = pose};
}

}  // namespace tavrine_reg
