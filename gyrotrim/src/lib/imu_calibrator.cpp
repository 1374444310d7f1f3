/*
 * Corrects IMU records with an accelerometer matrix and bias read from a file and a gyroscope bias
 * averaged from the first records. load stops at the first read or parse error and otherwise sets
 * whether averaging is to run. Until averaging ends, process returns nothing for the records it
 * takes in; after that it returns corrected ones.
 */
#include "gyrotrim/imu_calibrator.hpp"

#include <fmt/format.h>
#include <cstdio>
#include <string>

#include "calibration_file.hpp"
#include "selvarin/text.hpp"

namespace gyrotrim {
namespace {

// The user reads these while holding the platform still; they go to standard
// output, not to the log.
void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  // Without the flush a buffered stdout could hold the prompt back until the averaging is over.
  std::fflush(stdout);
}

}  // namespace

ImuRecord ImuRecord::from_vectors(const Eigen::Vector3d& acceleration,
                                  const Eigen::Vector3d& angular_velocity) {
  ImuRecord record;
  record.linear_acceleration = acceleration;
  record.angular_velocity = angular_velocity;
  return record;
}

ImuCalibrator ImuCalibrator::new_default() { return ImuCalibrator(); }

platform::Result<ImuCalibrator> ImuCalibrator::load(std::string_view path, std::uint64_t samples,
                                                    bool gyroscope) {
  platform::Result<std::string> text = read_whole_file(path);
  if (!text) return std::move(text).error();
  platform::Result<AccelerometerCorrection> correction = parse_calibration(*text);
  if (!correction) return std::move(correction).error();
  ImuCalibrator calibrator = new_default();
  calibrator.matrix_ = correction->matrix;
  calibrator.bias_ = correction->bias;
  calibrator.samples_ = samples;
  calibrator.calibrating_ = gyroscope;
  return calibrator;
}

std::optional<ImuRecord> ImuCalibrator::process(const ImuRecord& record) {
  if (calibrating_) {
    if (!announced_) {
      print_line("Calibrating gyros - Do not move the IMU\n");
      announced_ = true;
    }
    const double n = static_cast<double>(count_);
    ++count_;
    for (int axis = 0; axis < 3; ++axis) {
      // Running mean, so no samples are stored: with n earlier records the old mean weighs n.
      // Rates 0.01 then 0.03 give (0.03 + 1 * 0.01) / 2 = 0.02.
      gyro_mean_[axis] = (record.angular_velocity[axis] + n * gyro_mean_[axis]) / (n + 1.0);
    }
    // The count already includes this record, so samples_ of 0 and 1 both finish on the first one.
    if (count_ >= samples_) {
      print_line(fmt::format("Gyro calibration complete! (bias = [{}, {}, {}])\n",
                             selvarin::number_text(gyro_mean_.x()),
                             selvarin::number_text(gyro_mean_.y()),
                             selvarin::number_text(gyro_mean_.z())));
      calibrating_ = false;
    }
    return std::nullopt;  // consumed, also the sample that completes the mean
  }
  ImuRecord out = record;
  // Refers to the input, not to out, whose components are overwritten row by row.
  const Eigen::Vector3d& a = record.linear_acceleration;
  // Written out term by term so that the sums run in this fixed order.
  for (int row = 0; row < 3; ++row) {
    out.linear_acceleration[row] =
        matrix_(row, 0) * a.x() + matrix_(row, 1) * a.y() + matrix_(row, 2) * a.z() - bias_[row];
  }
  out.angular_velocity = record.angular_velocity - gyro_mean_;
  return out;
}

}  // namespace gyrotrim
