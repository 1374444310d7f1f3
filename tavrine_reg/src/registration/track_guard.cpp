#include "registration/track_guard.hpp"

#include <algorithm>
#include <cmath>

namespace tavrine_reg {

void TrackQuality::add(double share) noexcept {
  if (!std::isfinite(share)) return;
  // The plain mean while the window fills, then an exponential average over
  // about kShareWindow scans.
  scans_ = std::min(scans_ + 1, kShareWindow);
  average_ += (share - average_) / static_cast<double>(scans_);
}

bool registration_lost(double share, const TrackQuality& quality) noexcept {
  if (!(share >= kLostShare)) return true;
  return quality.scans() >= kShareWindow / 4 && share < kLostFraction * quality.average();
}

bool step_too_fast(const RigidTransform& from, const RigidTransform& to, double dt) noexcept {
  if (!(dt >= 0.0) || !std::isfinite(dt)) return true;
  const double distance = (to.translation - from.translation).norm();
  // The angle of from⁻¹·to, in [0, π].
  const double turn = from.rotation.angularDistance(to.rotation);
  if (!std::isfinite(distance) || !std::isfinite(turn)) return true;
  return distance > kMaxSpeed * dt + kStepSlack || turn > kMaxTurnRate * dt + kStepSlack;
}

}  // namespace tavrine_reg
