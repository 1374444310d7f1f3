#pragma once

// The decision whether a wheel-odometry reading is fused at all, taken before
// the propagation reaches its stamp, so that a refused reading changes
// nothing. A reading faster than any ground vehicle is refused outright.
// Any other is judged against the admitted readings just before it first
// and against the filter only when they cannot vouch for it: an honest
// reading differs from the IMU's velocity by the lever arm times the turn
// rate and by the wheel-scale error, but hardly from the readings a moment
// earlier. Refused readings never vouch for others; readings the filter
// refused that keep agreeing with each other are taken again only when the
// filter can have drifted that far since it last took a reading.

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
  /// The most readings of each kind (admitted, refused) a reading is
  /// compared with.
  static constexpr std::size_t kHistoryLength = 5;

  /// Whether `message` is to be fused, decided with `filter` as it stands
  /// (before the step to the message's stamp) and the body rate there
  /// (rad/s, IMU axes, bias removed). All speeds are Euclidean norms of
  /// base_link twists as sent, in m/s; "recent" readings are those stamped
  /// at most 0.5 s before the reading and not after it.
  ///
  /// A twist that is not finite or faster than 70 m/s is refused and
  /// forgotten: it leaves the gate as it was. Any other reading is admitted
  /// when it lies within 5 m/s of the component-wise median of the recent
  /// admitted readings. Otherwise it is admitted when, on every world axis
  /// the model measures, |z_i − v_i| ≤ 5 m/s + sqrt(10.83·S_i) + D, with z,
  /// S_i = P[f, f] + ν as `fuse_wheel_odometry` would compute them
  /// (`wheel_variance` replacing the message's variance when given). D, the
  /// filter's drift, is 0 unless the reading lies within 5 m/s of the median
  /// of at least two recent readings refused since the last admission; it is
  /// then 1 m/s² times the time since the last admitted reading, unbounded
  /// when none was ever admitted. A refused reading joins the refused ones;
  /// an admitted one joins the admitted ones and clears the refused. A
  /// refusal writes a Warn record debounced under "odom_velocity_outlier".
  bool admit(const Iekf& filter, const brisel::OdomMessage& message,
             const tavrine_core::KinematicModel& model, std::optional<double> wheel_variance,
             const Vec3& body_rate);

 private:
  struct Reading {
    double stamp = 0.0;  ///< s
    Vec3 twist = Vec3::Zero();
  };

  /// The last readings of one kind: a ring, the oldest overwritten.
  class Ring {
   public:
    /// The recent readings before `reading`: how many, and whether
    /// `reading` lies within 5 m/s of their component-wise median.
    struct Company {
      std::size_t count = 0;
      bool agrees = false;  ///< false without any
    };
    Company company(const Reading& reading) const;
    void push(const Reading& reading);
    void clear() { count_ = next_ = 0; }

   private:
    std::array<Reading, kHistoryLength> readings_{};
    std::size_t count_ = 0;  ///< readings held
    std::size_t next_ = 0;   ///< slot of the next reading
  };

  /// The filter's drift D allowed for `reading` (m/s), from the refused
  /// readings and the last admission.
  double drift_allowance(const Reading& reading) const;

  Ring admitted_;
  Ring refused_;                         ///< since the last admission
  std::optional<double> last_admitted_;  ///< stamp, s
};

}  // namespace tavrine_reg
