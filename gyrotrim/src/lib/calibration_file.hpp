#pragma once

// The calibration file: its reading from disk and its two lines.

#include <Eigen/Core>

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace gyrotrim {

/// Accelerometer correction read from a calibration file.
struct AccelerometerCorrection {
  Eigen::Matrix3d matrix = Eigen::Matrix3d::Identity();
  Eigen::Vector3d bias = Eigen::Vector3d::Zero();
};

/// The whole file at `path` as bytes; a NUL byte in the path is an error.
platform::Result<std::string> read_whole_file(std::string_view path);

/// Parses the file's text: a "SM = [" line with nine numbers filling the
/// matrix column by column and a "bias = [" line with three, numbers
/// separated by ", "; every other line is ignored.
platform::Result<AccelerometerCorrection> parse_calibration(std::string_view text);

}  // namespace gyrotrim
