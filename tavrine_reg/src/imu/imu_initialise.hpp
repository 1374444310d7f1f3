#pragma once

#include <span>

#include "brisel/messages.hpp"
#include "iekf/iekf.hpp"
#include "imu/imu_state.hpp"
#include "platform/error.hpp"

namespace tavrine_reg {

/// The IMU pose in the world frame that the initialisation sets, from the
/// configured transforms alone: attitude R_init = R_b·R_extᵀ and the position
/// that puts the base_link origin at the world origin.
RigidTransform initial_imu_pose(const ImuPropagationState& imu) noexcept;

/// Starts the filter from a window of samples taken at rest and fixes the
/// world frame: origin at the base_link origin, axes along the base_link
/// axes at this moment (not levelled).
///
/// The mean rate becomes the gyroscope bias; the attitude is
/// R_init = R_b·R_extᵀ (IMU → LiDAR → base_link); the position puts the
/// base_link origin at the world origin; gravity is R_init·(−9.81·ā/|ā|) for
/// the mean acceleration ā; P is reset to diag(1 ×15, 1e-4 ×3, 1e-3 ×3,
/// 1e-5 ×3). The velocity, accelerometer bias and filter time keep their
/// values.
///
/// Samples that `usable_for_initialisation` refuses (zero or non-finite
/// acceleration, non-finite rate) are left out of the means, with a
/// debounced Warn record; the last sample is the last usable one. Fails,
/// changing nothing, when no usable sample remains, when |ā| is below
/// kMinRestAcceleration or a mean is not finite: no gravity direction can be
/// taken from such a window, and the caller starts a fresh one. The caller
/// logs the error.
platform::Status imu_initialise(ImuPropagationState& imu,
                                std::span<const brisel::ImuMessage> samples, Iekf& filter);

}  // namespace tavrine_reg
