#pragma once

// One frame against the map: map seeding, or correction, ready token and map
// update.

#include <cstdint>
#include <span>

#include "brisel/messages.hpp"
#include "iekf/state.hpp"
#include "pipeline/registration_state.hpp"
#include "platform/channel.hpp"
#include "tavrine_core/timing.hpp"

namespace tavrine_reg {

struct RegistrationOutcome {
  bool seeded = false;
  /// LiDAR → world after the correction; meaningless when seeded.
  RigidTransform lidar_pose;
};

/// The LiDAR pose of the filter: rotation q ⊗ q_e and translation
/// p + R(q)·t_e, both rotations in their reported form first.
RigidTransform corrected_lidar_pose(const NominalState& x) noexcept;

/// `register_scan`. Seeding, nothing else: the first seeding scan goes into
/// the map at `seed_pose`. After a start in motion (ImuPropagationState::
/// started_moving) later ones are dropped. After a start at rest up to eight
/// are held (RegistrationState::held_seeds), any beyond go in at once; the
/// held ones go into the map at `seed_pose` before the first registered scan
/// when that scan lies within 0.1 m of it, and are dropped otherwise (Info
/// "The platform moved while the map was seeded: …", debounced).
/// Otherwise: the correction when
/// the map holds a voxel (spans "ekf_correct" around it), one token on
/// `ready` when given, then the points go into the map at the corrected LiDAR
/// pose (span "map_update"), the scan number as the map's stamp.
///
/// A scan more than 0.5 s after the last registered one is corrected with at
/// least 15 iterations. One more than kReturningGap after it is returning:
/// its correction runs from the prediction and from each of
/// `returning_starts`, and keeps the one that matched most points. A
/// returning scan that `registration_lost` judges lost, or whose pose would
/// be `step_too_fast` from the last registered one, starts a new map at the
/// predicted pose with gravity read from the scan's mean acceleration and
/// the velocity and the direction of gravity as unknown as at a start in
/// motion (Warn "Registration lost the map: …", debounced). Any other scan
/// whose corrected pose is `step_too_fast` keeps the prediction and stays out
/// of the map (Warn "Registration refused: …", debounced).
RegistrationOutcome register_scan(RegistrationState& state, bool seeding,
                                  const RigidTransform& seed_pose,
                                  std::span<const brisel::ScanPoint> points,
                                  std::uint64_t scan_number, double stamp,
                                  platform::channel::Sender<brisel::ReadySignal>* ready,
                                  tavrine_core::TimingSet& timing);

}  // namespace tavrine_reg
