#pragma once

// Raw IMU corrections applied before the AHRS filter: an accelerometer
// correction read from a calibration file, and a gyroscope bias averaged over
// the first samples while the platform stands still.

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.hpp"

namespace gyrotrim {

/// The inertial data of one sample. Only the angular velocity (rad/s) and the
/// linear acceleration (m/s²) are read here.
struct ImuRecord {
  std::array<double, 4> orientation{};
  std::array<double, 9> orientation_covariance{};
  Eigen::Vector3d angular_velocity = Eigen::Vector3d::Zero();
  std::array<double, 9> angular_velocity_covariance{};
  Eigen::Vector3d linear_acceleration = Eigen::Vector3d::Zero();
  std::array<double, 9> linear_acceleration_covariance{};

  /// A record holding `acceleration` and `angular_velocity`, every other value 0.
  static ImuRecord from_vectors(const Eigen::Vector3d& acceleration,
                                const Eigen::Vector3d& angular_velocity);
};

/// Accelerometer correction a' = M a − b and gyroscope bias estimation.
///
/// Calibrating, the calibrator consumes samples (announcing the start and the
/// result on standard output) until `samples` of them, and at least one, have
/// been averaged; from then on it corrects every sample. The transition
/// happens once.
class ImuCalibrator {
 public:
  /// M the identity, b zero, nothing to calibrate.
  static ImuCalibrator new_default();

  /// Reads M from the file's "SM = [" line (nine numbers, column by column)
  /// and b from its "bias = [" line (three numbers); a later line of either
  /// kind replaces an earlier one. A relative path is taken from the current
  /// directory. Errors: the system's description when the file cannot be
  /// read, "stream did not contain valid UTF-8", "cannot parse float from
  /// empty string", "invalid float literal" (also for numbers that are not
  /// finite), "Calibration file not formatted correctly" (too few numbers on
  /// a line, or a line missing), and "file name contained an unexpected NUL
  /// byte".
  static platform::Result<ImuCalibrator> load(std::string_view path, std::uint64_t samples,
                                              bool gyroscope);

  /// Nothing while the sample is consumed by the gyroscope calibration;
  /// otherwise the record with a' = M a − b and ω' = ω − gyro mean.
  std::optional<ImuRecord> process(const ImuRecord& record);

  const Eigen::Matrix3d& matrix() const noexcept { return matrix_; }
  const Eigen::Vector3d& bias() const noexcept { return bias_; }
  const Eigen::Vector3d& gyro_mean() const noexcept { return gyro_mean_; }
  bool calibrating() const noexcept { return calibrating_; }

 private:
  Eigen::Matrix3d matrix_ = Eigen::Matrix3d::Identity();
  Eigen::Vector3d bias_ = Eigen::Vector3d::Zero();
  std::uint64_t samples_ = 0;
  std::uint64_t count_ = 0;
  Eigen::Vector3d gyro_mean_ = Eigen::Vector3d::Zero();
  bool calibrating_ = false;
  bool announced_ = false;
};

}  // namespace gyrotrim
