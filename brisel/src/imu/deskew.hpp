#pragma once

// The deskew stage: hands one frame's samples, span and points to the
// estimator, which propagates and undistorts the points in place.

#include <array>
#include <optional>
#include <vector>

#include "brisel/messages.hpp"
#include "brisel/prediction.hpp"
#include "tavrine_core/timing.hpp"

namespace brisel {

/// One frame's inputs, moved into the stage.
struct DeskewInput {
  std::vector<ScanPoint> points;
  std::vector<ImuMessage> imu;    ///< at least one, ascending by stamp
  std::vector<OdomMessage> odom;  ///< ascending by stamp, possibly empty
  std::optional<std::vector<ScanPoint>> full_cloud;
  double span_start = 0.0;         ///< seconds, chained to the previous frame's end
  double own_start = 0.0;          ///< seconds, the scan's own start by vendor
  double latest_point_time = 0.0;  ///< seconds; the header stamp for NoTimestamp
  double point_time_offset = 0.0;  ///< see PredictionRequest
  bool continued = false;          ///< leading pieces of the span came before (PredictionRequest)
};

/// The stage's result.
struct DeskewedFrame {
  std::vector<ScanPoint> points;
  std::optional<std::vector<ScanPoint>> full_cloud;
  /// Of the last IMU sample with finite motion (`has_finite_motion`), rad/s;
  /// zero when there is none.
  std::array<double, 3> angular_velocity{};
};

/// Calls `prediction` once inside the span "deskew" of `timing` and returns
/// the deskewed points with the rate of the last IMU sample the estimator
/// did not skip as non-finite. Preconditions:
/// `input.imu` is not empty. Exceptions of the callback pass through.
DeskewedFrame deskew_frame(DeskewInput input, tavrine_core::TimingSet& timing,
                           const PredictionCallback& prediction);

}  // namespace brisel
