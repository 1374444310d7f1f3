#pragma once

// The decision whether a wheel-odometry reading is fused at all, taken before
// the propagation reaches its stamp, so that a refused reading changes
// nothing. A reading faster than any ground vehicle is refused outright.
// Every other reading is judged against the filter's velocity: an honest
// one differs from it by the wheel-scale error and by what the filter does
// not know. Readings that agree with each other may widen that judgement by
// how far the filter can have drifted, never replace it; and the filter's
// velocity is taken as it would be without the pull of the readings fused
// lately, so that readings that drift off together (a slipping wheel)
// cannot drag the filter along and then vouch for themselves.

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
  /// when, on every world axis the model measures,
  /// |z_i − v_i + p_i| ≤ 5 m/s + sqrt(10.83·S_i) + D, with z, S_i = P[f, f]
  /// + ν as `fuse_wheel_odometry` would compute them (`wheel_variance`
  /// replacing the message's variance when given) and p the pull (below).
  /// D, the filter's drift, is 0 unless the reading lies within 5 m/s of the
  /// component-wise median of the recent admitted readings, or of at least
  /// two recent readings refused since the last admission. Then D is 1 m/s²
  /// times the time since the anchor: for refused company the last
  /// admission; for admitted company the anchor of the last admission. A
  /// reading admitted with D = 0 is its own anchor, one admitted with D > 0
  /// keeps the anchor D counted from. Without an anchor (nothing admitted
  /// before) D is unbounded, for a start in mid-drive. A refused reading
  /// joins the refused ones; an admitted one joins the admitted ones and
  /// clears the refused. A refusal writes a Warn record debounced under
  /// "odom_velocity_outlier".
  bool admit(const Iekf& filter, const brisel::OdomMessage& message,
             const tavrine_core::KinematicModel& model, std::optional<double> wheel_variance,
             const Vec3& body_rate);

  /// Tells the gate that fusing the reading stamped `stamp` (s) moved the
  /// filter's world velocity by `change` (m/s). The pull p is the sum of
  /// these changes, its norm shrinking by 1 m/s² between readings: honest
  /// readings pull no faster than the filter drifts.
  void pulled(double stamp, const Vec3& change);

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

  /// The filter's drift D allowed for `reading` (m/s) and the anchor it
  /// counts from (none: unbounded); D is 0 without company.
  struct Drift {
    double allowed = 0.0;
    std::optional<double> anchor;  ///< stamp, s
  };
  Drift drift_allowance(const Reading& reading) const;

  /// The pull at `stamp`: the norm shrunk for the time since the last change.
  Vec3 pull_at(double stamp) const;

  Ring admitted_;
  Ring refused_;                         ///< since the last admission
  std::optional<double> last_admitted_;  ///< stamp, s
  std::optional<double> anchor_;         ///< of the last admission; none: unbounded
  Vec3 pull_ = Vec3::Zero();             ///< world, m/s
  double pull_stamp_ = 0.0;              ///< s
};

}  // namespace tavrine_reg
