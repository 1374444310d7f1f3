#include "imu/deskew.hpp"

#include <utility>

namespace brisel {

DeskewedFrame deskew_frame(DeskewInput input, tavrine_core::TimingSet& timing,
                           const PredictionCallback& prediction) {
  timing.start("deskew");
  PredictionRequest request;
  request.imu = input.imu;
  request.odom = input.odom;
  request.span_start = input.span_start;
  request.own_start = input.own_start;
  request.latest_point_time = input.latest_point_time;
  request.point_time_offset = input.point_time_offset;
  request.points = &input.points;
  request.full_cloud = input.full_cloud ? &*input.full_cloud : nullptr;
  prediction(request);

  DeskewedFrame out;
  out.angular_velocity = input.imu.back().angular_velocity;
  out.points = std::move(input.points);
  out.full_cloud = std::move(input.full_cloud);
  (void)timing.stop("deskew");  // started above: cannot be missing
  return out;
}

}  // namespace brisel
