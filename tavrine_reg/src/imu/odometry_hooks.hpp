#pragma once

// What the propagation through a scan interleaves with its prediction steps:
// the kinematic constraints after every step, and the wheel-odometry velocity
// updates at their stamps of the messages the hooks admit. The vehicle model,
// the constraint deviation, the wheel variance and the judgement of readings
// belong to the implementation.

#include "brisel/messages.hpp"
#include "iekf/iekf.hpp"

namespace tavrine_reg {

class OdometryHooks {
 public:
  virtual ~OdometryHooks() = default;

  /// Called after every prediction step over a positive time and after the
  /// scan's final step (also when that one is zero), with a measured rate
  /// `omega` (rad/s, gyroscope bias not subtracted): the right sample's rate
  /// within the samples, the last pair's mean rate after them.
  virtual void constrain(Iekf& filter, const Vec3& omega) = 0;

  /// Called once for every odometry message of the scan up to its end time,
  /// in stamp order, before the filter is propagated to the message's stamp.
  /// A message refused is passed over as if it had never come: no step to
  /// its stamp, no `fuse`. Admits every message unless overridden.
  virtual bool admit(const Iekf& /*filter*/, const brisel::OdomMessage& /*message*/) {
    return true;
  }

  /// Called for every admitted message, after the filter was propagated to
  /// the message's stamp when that stamp lay ahead of the filter time. The
  /// implementation rejects messages older than the filter time itself.
  virtual void fuse(Iekf& filter, const brisel::OdomMessage& message) = 0;
};

/// Hooks that do nothing: no vehicle model, no odometry; every message is
/// admitted and ignored.
class NoOdometry final : public OdometryHooks {
 public:
  void constrain(Iekf&, const Vec3&) override {}
  void fuse(Iekf&, const brisel::OdomMessage&) override {}
};

}  // namespace tavrine_reg
