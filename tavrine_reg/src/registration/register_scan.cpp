#include "registration/register_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "imu/imu_initialise.hpp"
#include "platform/log.hpp"
#include "registration/relocalise.hpp"
#include "tavrine_core/log_debouncer.hpp"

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

// The least iterations of a returning scan's correction: its start may lie a
// few decimetres from where the planes pull it, and each iteration moves it
// only as far as the planes it matched reach.
constexpr std::uint64_t kReturningIterations = 15;

// A scan this long (s) after the last registered one, a brown-out or a few
// clouds lost on the way, starts from a prediction bridged over the gap,
// which may lie decimetres from where the planes pull it: it gets a
// returning scan's iterations, though not its search.
constexpr double kLongGap = 0.5;

// How far (m) the first registered scan may lie from the start for the
// seeding scans to count as taken there: far beyond registration's noise at
// rest, well inside a map voxel.
constexpr double kStillReach = 0.1;
// The most seeding scans held back for it: their copies are the only memory
// a seeding setting of thousands of scans would otherwise grow without bound.
constexpr std::size_t kMaxHeldSeeds = 8;

// A new map's start from the prediction `x`, `P`: as a start in motion
// begins, gravity is read from the scan's mean acceleration `f` (IMU frame)
// in the predicted attitude, so that a tilt the dead reckoning gathered in
// the silence is not built into the new map and then driven by gravity; the
// velocity and the direction of gravity are as unknown as at such a start
// (their correlations dropped with them).
void start_new_map(Iekf& filter, const NominalState& x, Mat24 P, const Vec3& f) {
  NominalState next = x;
  const Vec3 specific = f - x.accelerometer_bias;
  const double g = x.gravity.norm();
  if (specific.norm() > 0.0 && std::isfinite(g)) {
    next.gravity = x.attitude.toRotationMatrix() * (-g * specific.normalized());
  }
  const Vec3 up = -next.gravity.normalized();
  for (const int first : {slot::kVelocity, slot::kGravity}) {
    P.middleRows<3>(first).setZero();
    P.middleCols<3>(first).setZero();
  }
  P.block<3, 3>(slot::kVelocity, slot::kVelocity) =
      Mat3::Identity() * (kMovingVelocityStd * kMovingVelocityStd);
  P.block<3, 3>(slot::kGravity, slot::kGravity) =
      Mat3::Identity() * kRestGravityVariance +
      kMovingGravityStd * kMovingGravityStd * (Mat3::Identity() - up * up.transpose());
  if (!filter.apply(next, P)) (void)filter.apply(x, P);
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
    // first alone seeds it. After a window that looked at rest the others
    // wait for the first registered scan to tell whether it was; beyond
    // kMaxHeldSeeds they go in at once, as the setting asks.
    if (state.map.used() > 0 && state.imu.started_moving) {
      return {.seeded = true, .lidar_pose = {}};
    }
    if (state.map.used() > 0 && state.held_seeds.size() < kMaxHeldSeeds) {
      state.held_seeds.push_back({{points.begin(), points.end()}, scan_number});
    } else {
      state.map.insert_scan(points, map_pose(seed_pose), scan_number);
    }
    return {.seeded = true, .lidar_pose = {}};
  }
  const NominalState predicted = state.filter.state();
  const Mat24 predicted_covariance = state.filter.covariance();
  const double gap = state.last_stamp ? stamp - *state.last_stamp : 0.0;
  // A scan after a silence has to reach further than from one scan to the
  // next.
  const bool returning = state.last_stamp && gap > kReturningGap;
  bool lost = false;
  double share = 0.0;
  if (state.map.used() > 0) {
    spans.start("ekf_correct");
    std::vector<Correspondence>& list = state.correction.correspondences;
    if (list.capacity() < points.size()) list.reserve(correction_capacity(points.size()));
    CorrectionInput input{.points = points,
                          .max_iter = state.max_iter,
                          .noise = state.measurement_noise,
                          .stamp = stamp};
    std::vector<NominalState> starts;
    if (returning) {
      starts = returning_starts(points, predicted, predicted_covariance, state.map);
    }
    if (state.last_stamp && gap > kLongGap) {
      input.max_iter = std::max(state.max_iter, kReturningIterations);
    }
    ekf_correct(state.filter, input, state.map, state.correction, spans);
    std::size_t matched = list.size();
    if (!starts.empty()) {
      // The corrections from the prediction and from each start of the
      // search: the one that lays most of the scan onto the map wins, the
      // prediction's on a tie.
      NominalState best = state.filter.state();
      Mat24 best_covariance = state.filter.covariance();
      for (const NominalState& start : starts) {
        (void)state.filter.apply(predicted, predicted_covariance);
        input.start = &start;
        ekf_correct(state.filter, input, state.map, state.correction, spans);
        if (list.size() > matched) {
          matched = list.size();
          best = state.filter.state();
          best_covariance = state.filter.covariance();
        }
      }
      (void)state.filter.apply(best, best_covariance);
    }
    spans.stop("ekf_correct");
    share =
        points.empty() ? 0.0 : static_cast<double>(matched) / static_cast<double>(points.size());
    const bool too_fast =
        state.last_stamp && gap >= 0.0 &&
        step_too_fast(state.last_pose, corrected_lidar_pose(state.filter.state()), gap);
    lost = returning && (too_fast || registration_lost(share, state.quality));
    if (lost) {
      // The correction is refused: a new map starts at the prediction.
      start_new_map(state.filter, predicted, predicted_covariance,
                    state.imu.scan_mean_acceleration);
    } else if (too_fast) {
      // The correction is refused: the prediction stands.
      (void)state.filter.apply(predicted, predicted_covariance);
    } else {
      state.quality.add(share);
    }
    if (too_fast && !lost) {
      // Neither the correction nor the scan: a pose the map could not
      // confirm does not go into it.
      if (ready != nullptr) (void)ready->send(brisel::ReadySignal{});
      const RigidTransform pose = corrected_lidar_pose(state.filter.state());
      state.last_stamp = stamp;
      state.last_pose = pose;
      if (tavrine_core::should_log("registration_too_fast")) {
        platform::log::warn(kIekfLogTarget,
                            "Registration refused: the scan would move faster than the "
                            "platform can, keeping the prediction");
      }
      return {.seeded = false, .lidar_pose = pose};
    }
  }
  if (lost) {
    // The scan did not find the map it returned to: a new map begins with
    // it, at the predicted pose, and the pose stream carries on from there.
    auto made = make_local_map(state.map_settings);
    if (made.ok()) {
      state.map = std::move(made).value();
    } else {
      platform::log::error(kIekfLogTarget, "Could not start a new map: {}", made.error().message());
    }
    state.quality.reset();
    if (tavrine_core::should_log("registration_lost")) {
      platform::log::warn(kIekfLogTarget,
                          "Registration lost the map: a scan {:.2f} s after the last registered "
                          "one matched {:.0f} % of its points; a new map starts at the predicted "
                          "pose",
                          gap, 100.0 * share);
    }
  }
  const RigidTransform pose = corrected_lidar_pose(state.filter.state());
  if (!state.held_seeds.empty()) {
    if ((pose.translation - seed_pose.translation).norm() <= kStillReach) {
      for (const RegistrationState::HeldSeed& seed : state.held_seeds) {
        state.map.insert_scan(std::span<const brisel::ScanPoint>(seed.points), map_pose(seed_pose),
                              seed.scan_number);
      }
    } else if (tavrine_core::should_log("seeds_taken_moving")) {
      platform::log::info(kIekfLogTarget,
                          "The platform moved while the map was seeded: the first seeding scan "
                          "alone seeds it");
    }
    state.held_seeds = {};
  }
  state.last_stamp = stamp;
  state.last_pose = pose;
  if (ready != nullptr) (void)ready->send(brisel::ReadySignal{});
  spans.start("map_update");
  state.map.insert_scan(points, map_pose(pose), scan_number);
  spans.stop("map_update");
  return {.seeded = false, .lidar_pose = pose};
}

}  // namespace tavrine_reg
