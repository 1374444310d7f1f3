#include "imu/deskew.hpp"

#include <algorithm>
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
  request.continued = input.continued;
  request.points = &input.points;
  request.full_cloud = input.full_cloud ? &*input.full_cloud : nullptr;
  prediction(request);

  DeskewedFrame out;
  // The rate of the last sample the estimator used; zero when it used none.
  const auto last_used = std::find_if(input.imu.rbegin(), input.imu.rend(), has_finite_motion);
  if (last_used != input.imu.rend()) out.angular_velocity = last_used->angular_velocity;
  out.points = std::move(input.points);
  out.full_cloud = std::move(input.full_cloud);
  (void)timing.stop("deskew");  // started above: cannot be missing
  return out;
}

}  // namespace brisel
