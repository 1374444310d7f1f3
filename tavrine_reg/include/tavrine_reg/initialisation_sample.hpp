#pragma once

// Which IMU samples the initialisation may average: the binding's window
// holds only these, and the initialisation itself leaves every other out.

#include "brisel/messages.hpp"

namespace tavrine_reg {

/// Smallest acceleration norm, in the IMU's own unit, that the
/// initialisation takes as a reading at rest.
///
/// At rest an accelerometer reads the gravity magnitude in its unit: about
/// 9.81 in m/s², about 1 for an IMU that reports in g (the propagation
/// scales either to 9.81 by 9.81/|ā|). A norm below 0.01 is more than 99 %
/// short of both, far beyond any working sensor's bias and noise, so the
/// sample is a blank (a driver that sends zeros, or an offset-corrected
/// zero, before its sensor delivers) or free fall, and neither points along
/// gravity. An exact zero test would miss the offset-corrected blanks. Each
/// blank averaged in would shrink |ā| by up to 1/N of N samples and inflate
/// every later acceleration through that scale.
inline constexpr double kMinRestAcceleration = 0.01;

/// True when `sample` may enter the means of the IMU initialisation: its
/// angular velocity and acceleration are finite and the acceleration's norm
/// is at least kMinRestAcceleration.
bool usable_for_initialisation(const brisel::ImuMessage& sample) noexcept;

/// Writes the debounced Warn record (key "imu_init_sample_left_out", target
/// tavrine_reg::imu) for a sample left out of the initialisation.
void warn_left_out_of_initialisation();

}  // namespace tavrine_reg
