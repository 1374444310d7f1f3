#pragma once

// Attitude and heading reference filter: the revised Madgwick algorithm (a
// gradient-descent complementary filter whose gain ramps down during an
// initialisation period), without magnetometer, in single precision.

#include <cstdint>

#include <Eigen/Core>

namespace tavrine_core {

/// Earth axes convention of the filter. Every filter uses Nwu (x north,
/// y west, z up).
enum class AhrsConvention : std::uint8_t { Nwu = 0, Enu = 1, Ned = 2 };

/// Unit quaternion stored as w, x, y, z.
struct AhrsQuaternion {
  float w = 1.0F;
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
};

/// Orientation filter state, stepped once per IMU sample.
///
/// While initialising, the feedback gain ramps from 10 down to 0.5 over 3 s
/// of summed sample intervals and the heading is held at 0 after every step;
/// afterwards the gain stays 0.5 and the heading is free. Every quantity is a
/// 32-bit float and every operation is done in single precision.
class AhrsFilter {
 public:
  /// Gain after initialisation.
  static constexpr float kGain = 0.5F;
  /// Gain at the start of initialisation.
  static constexpr float kInitialGain = 10.0F;
  /// Ramp of the gain per second of sample interval: (10 - 0.5) / 3.
  static constexpr float kRampedGainStep = (kInitialGain - kGain) / 3.0F;

  /// One step: gyroscope in degrees per second, accelerometer in g units
  /// (an all-zero accelerometer gives no feedback), dt in seconds. While
  /// still initialising after the step, the heading is reset to 0.
  void update_no_magnetometer(const Eigen::Vector3f& gyroscope_dps,
                              const Eigen::Vector3f& accelerometer_g, float dt);

  /// Attitude: the rotation from sensor axes to earth axes.
  const AhrsQuaternion& quaternion() const noexcept { return quaternion_; }

  /// Accelerometer of the latest step, in g units.
  const Eigen::Vector3f& accelerometer() const noexcept { return accelerometer_; }

  /// Direction of gravity in sensor axes, (0, 0, 1) at the identity:
  /// (2(xz - wy), 2(yz + wx), 2(w² - 0.5 + z²)).
  Eigen::Vector3f gravity() const noexcept;

  /// Gain in effect.
  float ramped_gain() const noexcept { return ramped_gain_; }

  /// True until the gain ramp has reached kGain.
  bool initialising() const noexcept { return initialising_; }

  AhrsConvention convention() const noexcept { return convention_; }

 private:
  // The filter step alone, without the heading reset.
  void update(const Eigen::Vector3f& gyroscope_dps, const Eigen::Vector3f& accelerometer_g,
              float dt);

  AhrsQuaternion quaternion_{};
  Eigen::Vector3f accelerometer_ = Eigen::Vector3f::Zero();
  float ramped_gain_ = kInitialGain;
  bool initialising_ = true;
  AhrsConvention convention_ = AhrsConvention::Nwu;
};

}  // namespace tavrine_core
