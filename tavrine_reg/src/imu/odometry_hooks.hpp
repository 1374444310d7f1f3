#pragma once

// What the propagation through a scan interleaves with its prediction steps:
// the kinematic constraints after every step and the wheel-odometry velocity
// updates at their stamps. The vehicle model, the constraint deviation and
// the wheel variance belong to the implementation.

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
  /// in stamp order, after the filter was propagated to the message's stamp
  /// when that stamp lay ahead of the filter time. The implementation
  /// rejects messages older than the filter time itself.
  virtual void fuse(Iekf& filter, const brisel::OdomMessage& message) = 0;
};

/// Hooks that do nothing: no vehicle model, no odometry.
class NoOdometry final : public OdometryHooks {
 public:
  void constrain(Iekf&, const Vec3&) override {}
  void fuse(Iekf&, const brisel::OdomMessage&) override {}
};

}  // namespace tavrine_reg
