#include "iekf/wheel_reading_gate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "iekf/wheel_odometry.hpp"
#include "platform/log.hpp"
#include "tavrine_core/log_debouncer.hpp"

namespace tavrine_reg {
namespace {

// Readings count as recent for kHistoryWindow after their stamp.
constexpr double kHistoryWindow = 0.5;  // s

// No ground vehicle drives faster than 70 m/s (252 km/h); a highway car at
// 45 m/s keeps a third in hand. A faster reading is a fault however often
// it repeats.
constexpr double kMaxPlausibleSpeed = 70.0;  // m/s

// How far an honest reading can lie from the readings before it and from
// the IMU's velocity; one bound for both.
// From the readings at most kHistoryWindow before it: a vehicle braking or
// turning at 1 g changes its velocity by 9.81 m/s² × 0.5 s = 4.9 m/s.
constexpr double kMaxAcceleration = 9.81;  // m/s²
// From the IMU's velocity: the measurement takes the configured lever arm
// into account, but a base_link set up 1.5 m off the wheels' point moves
// 2.25 m/s off it at 1.5 rad/s, and the wheels may read 5 % off at up to
// 45 m/s, 2.25 m/s. That leaves 0.5 m/s for a filter velocity that has
// drifted further than its covariance says; the chi-square term below adds
// what the covariance says.
constexpr double kMaxLeverArm = 1.5;     // m
constexpr double kMaxYawRate = 1.5;      // rad/s
constexpr double kMaxScaleError = 0.05;  // fraction of the speed
constexpr double kMaxSpeed = 45.0;       // m/s
constexpr double kTolerance = 5.0;       // m/s
static_assert(kTolerance >= kMaxAcceleration * kHistoryWindow);
static_assert(kTolerance >= kMaxLeverArm * kMaxYawRate + kMaxScaleError * kMaxSpeed);
static_assert(kMaxPlausibleSpeed > kMaxSpeed);

// The 99.9 % point of a chi-square with one degree of freedom: the filter's
// own velocity misses by more than sqrt(10.83·S) with a chance below 0.1 %.
constexpr double kChiSquare999 = 10.83;

// How fast the filter's velocity can drift from the truth while no reading
// is admitted. Unaided, the IMU's velocity drifts by the accelerometer's
// bias and by gravity leaking through a tilt error: 1 m/s² is a tilt of
// 5.8°. On the generated car with the LiDAR seeing only the ground and the
// wheels silent for 8 s the filter's speed drifted by 0.39 m/s in 6 s,
// 0.07 m/s². A wheel stuck at 20 m/s on a car at 3 m/s is thus refused for
// about 12 s; honest readings come back once the filter's drift has grown
// no faster than this since the last admitted reading. Honest readings pull
// the filter no faster either, once it holds their velocity: a 5 % scale
// error under 1 g of braking is 0.5 m/s². A wheel slipping at 10 m/s²
// pulls ten times as fast.
constexpr double kMaxDriftRate = 1.0;  // m/s²

// Refused readings that must agree with a reading before it may claim that
// the filter has drifted: a single earlier fault does not vouch.
constexpr std::size_t kMinRefusedCompany = 2;

// The median of the first n (1 to 5) values, the middle pair averaged
// without overflow.
double median(std::array<double, WheelReadingGate::kHistoryLength>& values, std::size_t n) {
  std::sort(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  return n % 2 == 1 ? values[n / 2] : 0.5 * values[n / 2 - 1] + 0.5 * values[n / 2];
}

// Whether every measured world axis of `m` lies within the tolerance, the
// chi-square term of the filter's velocity and `drift` of the filter's
// velocity less `pull`. The twist is finite and at most kMaxPlausibleSpeed
// and the filter's state and the pull are finite, so a difference that is
// not (an overflow) fails; an infinite `drift` admits any finite one.
bool agrees_with_filter(const Iekf& filter, const WheelMeasurement& m, const Vec3& pull,
                        double drift) {
  for (int axis = 0; axis < m.axes; ++axis) {
    const int f = slot::kVelocity + axis;
    const double S = filter.covariance()(f, f) + m.nu;
    const double y = m.z_world[axis] - filter.state().velocity[axis] + pull[axis];
    if (!(std::abs(y) <= kTolerance + std::sqrt(kChiSquare999 * S) + drift)) return false;
  }
  return true;
}

void warn_refused(double stamp, const Vec3& twist, const char* why) {
  if (tavrine_core::should_log("odom_velocity_outlier")) {
    platform::log::warn(kIekfLogTarget,
                        "Skipping odometry reading at {:.6f}: twist ({}, {}, {}) {}", stamp,
                        twist.x(), twist.y(), twist.z(), why);
  }
}

}  // namespace

bool WheelReadingGate::admit(const Iekf& filter, const brisel::OdomMessage& message,
                             const tavrine_core::KinematicModel& model,
                             std::optional<double> wheel_variance, const Vec3& body_rate) {
  const Reading reading{
      .stamp = message.stamp.seconds(),
      .twist = Vec3(message.twist_linear[0], message.twist_linear[1], message.twist_linear[2])};
  if (!reading.twist.allFinite()) {
    if (tavrine_core::should_log("odom_velocity_outlier")) {
      platform::log::warn(kIekfLogTarget, "Skipping odometry reading at {:.6f}: non-finite twist",
                          reading.stamp);
    }
    return false;
  }
  // The norm of a finite twist may overflow to infinity, which fails too.
  if (!(reading.twist.norm() <= kMaxPlausibleSpeed)) {
    warn_refused(reading.stamp, reading.twist, "m/s is faster than any ground vehicle");
    return false;
  }
  const WheelMeasurement m = wheel_measurement(filter, message, model, wheel_variance, body_rate);
  const Vec3 pull = pull_at(reading.stamp);
  bool admitted = agrees_with_filter(filter, m, pull, 0.0);
  std::optional<double> anchor = reading.stamp;
  if (!admitted) {
    const Drift drift = drift_allowance(reading);
    admitted = drift.allowed > 0.0 && agrees_with_filter(filter, m, pull, drift.allowed);
    anchor = drift.anchor;
  }
  if (admitted) {
    admitted_.push(reading);
    refused_.clear();
    last_admitted_ = reading.stamp;
    anchor_ = anchor;
  } else {
    refused_.push(reading);
    warn_refused(reading.stamp, reading.twist,
                 "m/s agrees with neither the recent readings nor the filter's velocity");
  }
  return admitted;
}

void WheelReadingGate::pulled(double stamp, const Vec3& change) {
  // Each change is finite (the filter keeps a finite state), but their sum
  // may overflow on a filter gone astray: such a pull is let go.
  const Vec3 next = pull_at(stamp) + change;
  pull_ = std::isfinite(next.norm()) ? next : Vec3::Zero();
  pull_stamp_ = std::max(pull_stamp_, stamp);
}

Vec3 WheelReadingGate::pull_at(double stamp) const {
  const double norm = pull_.norm();
  const double left = norm - kMaxDriftRate * std::max(stamp - pull_stamp_, 0.0);
  // left > 0 implies norm > 0.
  return left > 0.0 ? Vec3(pull_ * (left / norm)) : Vec3::Zero();
}

WheelReadingGate::Drift WheelReadingGate::drift_allowance(const Reading& reading) const {
  const Ring::Company refused = refused_.company(reading);
  const bool by_refused = refused.agrees && refused.count >= kMinRefusedCompany;
  const bool by_admitted = admitted_.company(reading).agrees;
  if (!by_refused && !by_admitted) return {};
  // With both kinds of company the earlier anchor, which allows more; none
  // (nothing admitted before it) allows any drift.
  std::optional<double> anchor = by_refused ? last_admitted_ : anchor_;
  if (by_refused && by_admitted) {
    anchor = last_admitted_ && anchor_ ? std::optional<double>(std::min(*last_admitted_, *anchor_))
                                       : std::nullopt;
  }
  if (!anchor) return {.allowed = std::numeric_limits<double>::infinity(), .anchor = {}};
  return {.allowed = kMaxDriftRate * std::max(reading.stamp - *anchor, 0.0), .anchor = anchor};
}

WheelReadingGate::Ring::Company WheelReadingGate::Ring::company(const Reading& reading) const {
  std::array<double, kHistoryLength> x{}, y{}, z{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Reading& earlier = readings_[i];
    const double age = reading.stamp - earlier.stamp;
    if (!(age >= 0.0 && age <= kHistoryWindow)) continue;
    x[n] = earlier.twist.x();
    y[n] = earlier.twist.y();
    z[n] = earlier.twist.z();
    ++n;
  }
  if (n == 0) return {};
  const Vec3 middle(median(x, n), median(y, n), median(z, n));
  // Both twists are at most kMaxPlausibleSpeed: the difference is finite.
  return {.count = n, .agrees = (reading.twist - middle).norm() <= kTolerance};
}

void WheelReadingGate::Ring::push(const Reading& reading) {
  readings_[next_] = reading;
  next_ = (next_ + 1) % kHistoryLength;
  count_ = std::min(count_ + 1, kHistoryLength);
}

}  // namespace tavrine_reg
