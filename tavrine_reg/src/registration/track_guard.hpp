#pragma once

// Whether a registered scan still tracks the map, and whether its pose moved
// faster than a platform can: the two judgements that decide between a
// correction, the prediction kept, and a new map at the predicted pose.

#include <cstdint>

#include "iekf/state.hpp"

namespace tavrine_reg {

/// A scan this long after the last registered one (s) returns from a
/// silence: its prediction was dead reckoned and its correction may have to
/// reach further than one scan's motion.
inline constexpr double kReturningGap = 1.0;

/// The fastest a registered pose may move: well above a car at motorway
/// speed (40 m/s) and a hand-held sensor swung round (about 10 rad/s).
inline constexpr double kMaxSpeed = 60.0;     // m/s
inline constexpr double kMaxTurnRate = 20.0;  // rad/s
/// Allowed on top of the caps, for scans only milliseconds apart.
inline constexpr double kStepSlack = 0.05;  // m, and rad

/// A returning scan is lost when the share of its points that found a plane
/// falls below this fraction of the recent average…
inline constexpr double kLostFraction = 0.35;
/// …or below this share outright (also while no average is known yet).
inline constexpr double kLostShare = 0.05;
/// Registered scans that make the average; the first this many after a
/// start set it as their plain mean.
inline constexpr std::uint64_t kShareWindow = 20;

/// The share of a scan's points that found a plane match at the end of its
/// correction, averaged over the recent registered scans of a tracking filter.
class TrackQuality {
 public:
  /// Adds the share of one well registered scan (in [0, 1]).
  void add(double share) noexcept;
  /// Forgets the average: the map it was measured against is gone.
  void reset() noexcept { *this = {}; }
  double average() const noexcept { return average_; }
  std::uint64_t scans() const noexcept { return scans_; }

 private:
  double average_ = 0.0;
  std::uint64_t scans_ = 0;
};

/// True when a correction that leaves `share` of the points matched has not
/// found the map: below kLostShare, or below kLostFraction of the average
/// once kShareWindow / 4 scans have made one. A scan of the same place
/// matches about as many points as the scans before it; one registered
/// against the wrong part of the map, or beyond it, matches few.
bool registration_lost(double share, const TrackQuality& quality) noexcept;

/// True when going from `from` to `to` in `dt` seconds (dt >= 0) moves faster
/// than kMaxSpeed or turns faster than kMaxTurnRate, each with kStepSlack.
/// A non-finite pose or dt is too fast.
bool step_too_fast(const RigidTransform& from, const RigidTransform& to, double dt) noexcept;

}  // namespace tavrine_reg
