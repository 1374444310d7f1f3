#include "tavrine_core/ahrs_filter.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace tavrine_core {
namespace {

// Half the rate in radians per second per degree per second: 0.5 * pi / 180.
constexpr float kHalfDegreesToRadians = 0.008726646F;

// Fast inverse square root with a refined magic number and a scaled Newton
// step; for x > 0 it approximates 1 / sqrt(x) to about 1e-6. The integer
// arithmetic is done in 64 bits so that no input, NaN included, overflows.
float fast_inverse_sqrt(float x) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(x);
  const auto guess_bits = static_cast<std::uint32_t>(std::int64_t{0x5F1F1412} - (bits >> 1));
  const auto y = std::bit_cast<float>(guess_bits);
  return y * (1.6900023F - 0.7141582F * x * y * y);
}

// Half the gravity direction in sensor axes for the attitude q.
Eigen::Vector3f half_gravity(const AhrsQuaternion& q) noexcept {
  return {q.x * q.z - q.w * q.y, q.y * q.z + q.w * q.x, q.w * q.w - 0.5F + q.z * q.z};
}

}  // namespace

void AhrsFilter::update(const Eigen::Vector3f& gyroscope_dps,
                        const Eigen::Vector3f& accelerometer_g, float dt) {
  accelerometer_ = accelerometer_g;

  if (initialising_) {
    ramped_gain_ -= kRampedGainStep * dt;
    if (ramped_gain_ < kGain) {
      ramped_gain_ = kGain;
      initialising_ = false;
    }
  }

  const AhrsQuaternion q = quaternion_;
  const Eigen::Vector3f hg = half_gravity(q);

  // Accelerometer feedback: the cross product of the measured and the
  // estimated gravity direction; normalised when they are more than 90
  // degrees apart. Components are written out so that the order of every
  // single-precision operation is fixed.
  float fx = 0.0F;
  float fy = 0.0F;
  float fz = 0.0F;
  const float ax = accelerometer_.x();
  const float ay = accelerometer_.y();
  const float az = accelerometer_.z();
  if (!(ax == 0.0F && ay == 0.0F && az == 0.0F)) {
    const float inv_norm = fast_inverse_sqrt(ax * ax + ay * ay + az * az);
    const float nx = ax * inv_norm;
    const float ny = ay * inv_norm;
    const float nz = az * inv_norm;
    fx = ny * hg.z() - nz * hg.y();
    fy = nz * hg.x() - nx * hg.z();
    fz = nx * hg.y() - ny * hg.x();
    if (nx * hg.x() + ny * hg.y() + nz * hg.z() < 0.0F) {
      const float inv_feedback = fast_inverse_sqrt(fx * fx + fy * fy + fz * fz);
      fx = fx * inv_feedback;
      fy = fy * inv_feedback;
      fz = fz * inv_feedback;
    }
  }

  const float hx = gyroscope_dps.x() * kHalfDegreesToRadians + fx * ramped_gain_;
  const float hy = gyroscope_dps.y() * kHalfDegreesToRadians + fy * ramped_gain_;
  const float hz = gyroscope_dps.z() * kHalfDegreesToRadians + fz * ramped_gain_;

  // q + q ⊗ (0, h dt), then normalised.
  const float dx = hx * dt;
  const float dy = hy * dt;
  const float dz = hz * dt;
  const float w = q.w + (-q.x * dx - q.y * dy - q.z * dz);
  const float x = q.x + (q.w * dx + q.y * dz - q.z * dy);
  const float y = q.y + (q.w * dy - q.x * dz + q.z * dx);
  const float z = q.z + (q.w * dz + q.x * dy - q.y * dx);
  const float inv_norm = fast_inverse_sqrt(w * w + x * x + y * y + z * z);
  quaternion_ = AhrsQuaternion{w * inv_norm, x * inv_norm, y * inv_norm, z * inv_norm};
}

void AhrsFilter::update_no_magnetometer(const Eigen::Vector3f& gyroscope_dps,
                                        const Eigen::Vector3f& accelerometer_g, float dt) {
  update(gyroscope_dps, accelerometer_g, dt);
  if (!initialising_) return;

  // Heading reset: rotate about the earth z axis by -yaw, which leaves roll
  // and pitch unchanged: (c, 0, 0, -s) ⊗ q with c, s of half the yaw.
  const AhrsQuaternion q = quaternion_;
  const float yaw = std::atan2(q.w * q.z + q.x * q.y, 0.5F - q.y * q.y - q.z * q.z);
  const float c = std::cos(yaw * 0.5F);
  const float s = std::sin(yaw * 0.5F);
  quaternion_ =
      AhrsQuaternion{c * q.w + s * q.z, c * q.x + s * q.y, c * q.y - s * q.x, c * q.z - s * q.w};
}

Eigen::Vector3f AhrsFilter::gravity() const noexcept { return 2.0F * half_gravity(quaternion_); }

}  // namespace tavrine_core
