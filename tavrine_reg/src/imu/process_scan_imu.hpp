#pragma once

// Propagation of the filter through one scan's IMU samples, interleaved with
// the odometry hooks, and the deskew of the scan's points to its end.

#include <vector>

#include "brisel/prediction.hpp"
#include "iekf/iekf.hpp"
#include "imu/deskew.hpp"
#include "imu/imu_state.hpp"
#include "imu/odometry_hooks.hpp"
#include "platform/error.hpp"
#include "tavrine_core/setting_enums.hpp"

namespace tavrine_reg {

/// The end of the scan on the callers' clock: the latest point time itself
/// for Robosense and NoTimestamp, the scan's own start plus it otherwise.
double scan_end_time(const brisel::PredictionRequest& request,
                     tavrine_core::LidarVendor vendor) noexcept;

/// Propagates `filter` from the request's span start through its IMU samples
/// to the end of the scan, recording in `poses` the pose at the span start
/// (time 0) and after each sample (time relative to the scan's own start).
/// A continued request (`PredictionRequest::continued`) goes on from the
/// filter's own time, its first pose recorded at that time; a leading one
/// stops at its last sample.
///
/// Each pair of consecutive samples (the first pair starts at the previous
/// frame's last sample) is integrated with the mean of its two samples;
/// accelerations are scaled by k = 9.81 / |mean acceleration of the
/// initialisation window|. Odometry messages up to the end time that
/// `hooks.admit` lets through are fused at their stamps (`hooks.fuse`), the
/// filter first propagated to the stamp; `hooks.constrain` runs after every
/// step. Samples stamped like their predecessor and non-finite samples are
/// skipped, each with a debounced Warn record. When no pair has distinct
/// stamps, the last sample's own acceleration and rate carry the filter to
/// the end. Fails, changing nothing, before the IMU initialisation.
platform::Status propagate_scan(ImuPropagationState& imu, Iekf& filter,
                                const brisel::PredictionRequest& request,
                                tavrine_core::LidarVendor vendor, OdometryHooks& hooks,
                                std::vector<PoseBufferEntry>& poses);

/// `propagate_scan`, then, except for NoTimestamp, the deskew of the request's
/// points and full cloud in place to the LiDAR frame at the end of the scan
/// (point times read as `time + point_time_offset` seconds after the scan's
/// own start). Before the IMU initialisation nothing changes and the error
/// is "EKF not initialized".
platform::Status process_scan_imu(ImuPropagationState& imu, Iekf& filter,
                                  const brisel::PredictionRequest& request,
                                  tavrine_core::LidarVendor vendor, OdometryHooks& hooks);

}  // namespace tavrine_reg
