#pragma once

// Whether the LiDAR's clock stepped away from the IMU's, as the arrivals of
// the clouds tell. A cloud's stamp lies a steady lead ahead of (or behind)
// the IMU clock when it comes: the LiDAR driver's hand-over. That lead grows
// by a second from one cloud to the next, while IMU samples came between
// them, in three ways: the LiDAR's clock stepped ahead alone (the cloud's
// points were taken a second earlier than its stamp says), or the IMU was
// held back or lost from the moment the cloud came, or both streams stopped
// and the cloud came back before the IMU. It falls by a second when the
// LiDAR's clock stepped back alone, or the driver held the cloud back. The
// clouds after it tell: on a stepped clock they keep the lead while the IMU
// runs on; in the other cases the IMU's samples (or the LiDAR's) come in
// time again and the lead returns to what it was.
//
// A scan on a stepped clock would otherwise be deskewed and predicted with
// the IMU samples of a time it was not taken at (or dropped, its span behind
// the filter): its points and its motion disagree, and the filter and the
// map take the disagreement in. It is moved onto the IMU clock instead.

#include <array>
#include <cstddef>

#include "brisel/messages.hpp"

namespace brisel {

/// A cloud's lead over the IMU clock must grow by at least this much
/// (seconds) from the last cloud taken as it was, with IMU samples coming
/// between them, to be suspected of a stepped clock: more than the lead
/// moves with IMU drivers that read every 100 ms and LiDAR hand-over.
inline constexpr double kLidarStepMin = 0.4;
/// The clouds after a suspect witness a step when they keep its lead within
/// this (seconds)…
inline constexpr double kLeadTolerance = 0.2;
/// …over at least this much of their own stamps, with IMU samples coming
/// meanwhile (seconds).
inline constexpr double kLeadWitnessSpan = 0.25;

enum class LeadVerdict {
  Honest,   ///< the stamps stand as they are
  Wait,     ///< not known yet: the clouds to come will tell
  Stepped,  ///< the LiDAR's clock stepped `shift` away from the IMU's
};

struct LeadJudgement {
  LeadVerdict verdict = LeadVerdict::Honest;
  double shift = 0.0;  ///< seconds the stamps lie ahead (< 0: behind), for Stepped
  friend bool operator==(const LeadJudgement&, const LeadJudgement&) = default;
};

/// Clouds that make the base lead: the latest that came with the IMU
/// running (IMU samples came since the cloud before).
inline constexpr std::size_t kLeadBaseClouds = 9;

/// The lead of the LiDAR's stamps over the IMU clock as the recent clouds
/// that came with the IMU running show it: the median of their leads, so
/// that one cloud a driver held back does not move it. Clouds that came
/// while no IMU sample did are left out: their lead grew with the IMU's
/// lag (a hold-up, a loss, a driver that reads the IMU once a second).
class LeadBase {
 public:
  /// Adds the lead of a cloud that came with the IMU running.
  void add(double lead) noexcept;
  /// Seconds; NaN before the first.
  double lead() const noexcept;

 private:
  std::array<double, kLeadBaseClouds> leads_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

/// Whether IMU samples came between the clouds `before` and `cloud` and
/// moved the IMU clock.
bool imu_ran_between(const CloudArrival& before, const CloudArrival& cloud) noexcept;

/// Judges the cloud `scan`, which came after `previous`, against the base
/// lead `base` (seconds), with `latest` the latest cloud that came
/// (possibly `scan` itself) and `imu_clock` the IMU clock now, seconds. A
/// step is judged only for a lead kLidarStepMin up to kMaxScanLead off the
/// base either way (a clock further off is not followed at all), and only
/// for a cloud that came with the IMU running: a lead grown while no sample
/// came is a hold-up or a loss of the IMU. A lead nearer zero than a base
/// kLidarStepMin or more off zero is honest: the LiDAR's clock came right
/// after the base was taken on a clock that had run off (a scan is handed
/// over after its sweep, about when the IMU samples of its time are).
/// Honest once the IMU clock has passed the cloud's own time (its stamp
/// less the base lead, or when it came, whichever is later) by twice
/// kLeadWitnessSpan with no witness either way.
LeadJudgement judge_lead(double base, const CloudArrival& previous, const CloudArrival& scan,
                         const CloudArrival& latest, double imu_clock) noexcept;

/// How far the stamp of `cloud` lies past where the cloud before,
/// `previous`, and the sweep `period` (seconds from one scan number to the
/// next; clouds the intake turned away use up their numbers) put it,
/// seconds (< 0: short of it). NaN without a period or a later number.
double stamp_leap(double period, const CloudArrival& previous, const CloudArrival& cloud) noexcept;

/// Whether a LiDAR clock followed `shift` seconds off (judge_lead) came
/// right at `cloud`, which came while no IMU sample did (so that its lead
/// tells nothing): its stamp_leap is the step, back for a clock that ran
/// ahead, on for one that ran behind, within kLeadTolerance. Not known
/// (false) without a period.
bool came_right_unseen(double shift, double period, const CloudArrival& previous,
                       const CloudArrival& cloud) noexcept;

}  // namespace brisel
