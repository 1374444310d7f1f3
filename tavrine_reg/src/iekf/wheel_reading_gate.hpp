#pragma once

// The decision whether a wheel-odometry reading is fused at all, taken before
// the propagation reaches its stamp, so that a refused reading changes
// nothing. A reading faster than any ground vehicle is refused outright; any
// other is judged against the readings just before it first and against the
// filter only when they cannot vouch for it: an honest reading differs from
// the IMU's velocity by the lever arm times the turn rate and by the
// wheel-scale error, but hardly from the readings a moment earlier.

#include <array>
#include <cstddef>
#include <optional>

#include "brisel/messages.hpp"
#include "iekf/iekf.hpp"
#include "tavrine_core/setting_enums.hpp"

namespace tavrine_reg {

/// Remembers the latest readings across scans; lives in the registration
/// state.
class WheelReadingGate {
 public:
  /// The last readings received that a reading is compared with.
  static constexpr std::size_t kHistoryLength = 5;

  /// Whether `message` is to be fused, decided with `filter` as it stands
  /// (before the step to the message's stamp). A reading whose linear twist
  /// is not finite or faster than 70 m/s (Euclidean, base_link twist as
  /// sent) is refused and forgotten: it leaves the gate as it was. Any other
  /// reading is admitted when it lies within 5 m/s (likewise) of the
  /// component-wise median of the remembered readings stamped at most 0.5 s
  /// before it and not after it. Otherwise (no such readings: the first one,
  /// after a silence or after a stamp that went backward) it is admitted
  /// only when, on every world axis the model measures, |z_i − v_i| ≤ 5 m/s
  /// + sqrt(10.83·S_i), with z, S_i = P[f, f] + ν as `fuse_wheel_odometry`
  /// would compute them (`wheel_variance` replacing the message's variance
  /// when given). It then joins the remembered readings, admitted or not, so
  /// that readings that keep agreeing with each other are taken again
  /// however far the filter has drifted. A refusal writes a Warn record
  /// debounced under "odom_velocity_outlier".
  bool admit(const Iekf& filter, const brisel::OdomMessage& message,
             const tavrine_core::KinematicModel& model, std::optional<double> wheel_variance);

 private:
  struct Reading {
    double stamp = 0.0;  ///< s
    Vec3 twist = Vec3::Zero();
  };

  /// Whether `reading` lies near the median of the readings before it; false
  /// without any.
  bool agrees_with_recent(const Reading& reading) const;
  void remember(const Reading& reading);

  std::array<Reading, kHistoryLength> history_{};  ///< ring, oldest overwritten
  std::size_t count_ = 0;                          ///< readings held
  std::size_t next_ = 0;                           ///< slot of the next reading
};

}  // namespace tavrine_reg
