#include "lib/lidar_lead.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "lib/imu_gathering.hpp"

namespace brisel {

void LeadBase::add(double lead) noexcept {
  if (!std::isfinite(lead)) return;
  leads_[next_] = lead;
  next_ = (next_ + 1) % leads_.size();
  count_ = std::min(count_ + 1, leads_.size());
}

double LeadBase::lead() const noexcept {
  if (count_ == 0) return std::numeric_limits<double>::quiet_NaN();
  std::array<double, kLeadBaseClouds> sorted = leads_;
  const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(count_);
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
  std::nth_element(sorted.begin(), middle, end);
  return *middle;
}

bool imu_ran_between(const CloudArrival& before, const CloudArrival& cloud) noexcept {
  return cloud.imu_samples > before.imu_samples && cloud.imu_clock > before.imu_clock;
}

LeadJudgement judge_lead(double base, const CloudArrival& previous, const CloudArrival& scan,
                         const CloudArrival& latest, double imu_clock) noexcept {
  constexpr LeadJudgement kHonest{};
  const double shift = scan.lead() - base;
  // NaN or infinite leads (no IMU sample yet, no base) fail here too.
  if (!(std::abs(shift) >= kLidarStepMin && std::abs(shift) < kMaxScanLead)) return kHonest;
  if (!imu_ran_between(previous, scan)) return kHonest;
  // A lead nearer zero than a base a step's worth off is the LiDAR's clock
  // coming right: the base was taken while it ran off (a Handle started
  // during a step).
  if (std::abs(base) >= kLidarStepMin && std::abs(scan.lead()) < std::abs(base)) return kHonest;
  if (latest.scan_number > scan.scan_number && latest.imu_samples > scan.imu_samples &&
      std::isfinite(latest.lead())) {
    // Ahead: the LiDAR's stamps went back while the IMU ran on. Its clock
    // came right again, and the suspect was stamped ahead. (A LiDAR's
    // stamps that leap on after one stamped behind tell nothing: a driver
    // that held sweeps back hands the next ones over in time.)
    if (shift > 0.0 && latest.stamp < scan.stamp - kLeadWitnessSpan) {
      return {LeadVerdict::Stepped, shift};
    }
    if (latest.stamp - scan.stamp >= kLeadWitnessSpan) {
      if (std::abs(latest.lead() - scan.lead()) <= kLeadTolerance) {
        return {LeadVerdict::Stepped, shift};
      }
      return kHonest;
    }
  }
  // The later of the cloud's own time and the IMU clock when it came.
  const double own = std::max(scan.stamp - base, scan.imu_clock);
  if (imu_clock >= own + 2.0 * kLeadWitnessSpan) return kHonest;
  return {LeadVerdict::Wait, 0.0};
}

double stamp_leap(double period, const CloudArrival& previous, const CloudArrival& cloud) noexcept {
  if (!(cloud.scan_number > previous.scan_number)) return std::numeric_limits<double>::quiet_NaN();
  const double numbers = static_cast<double>(cloud.scan_number - previous.scan_number);
  return cloud.stamp - previous.stamp - numbers * period;
}

bool came_right_unseen(double shift, double period, const CloudArrival& previous,
                       const CloudArrival& cloud) noexcept {
  return std::abs(stamp_leap(period, previous, cloud) + shift) <= kLeadTolerance;
}

}  // namespace brisel
