#pragma once

// The call through which the sync worker has the estimator propagate through
// one frame's samples and deskew its points.

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "brisel/messages.hpp"

namespace brisel {

/// Two consecutive IMU samples further apart than this are a gap in the
/// stream, seconds: the estimator integrates no sample across it but
/// carries the filter over it at constant velocity and body rate, its
/// uncertainty growing with the gap's length, and uses the IMU again from
/// the first sample after it. Honest streams step by at most a few
/// milliseconds, with a lost packet or a driver's read of 0.1 s now and then.
inline constexpr double kMaxImuInterval = 0.5;

/// One frame's inputs to the estimator. Times are seconds on the callers'
/// clock (Stamp::seconds()).
struct PredictionRequest {
  /// Ascending by stamp. Empty when the IMU sent nothing for the frame's
  /// span (samples lost while the LiDAR ran on): the estimator bridges the
  /// whole span (kMaxImuInterval). A leading piece or a restart has at
  /// least one.
  std::span<const ImuMessage> imu;
  std::span<const OdomMessage> odom;  ///< ascending by stamp, possibly empty
  double span_start = 0.0;            ///< chained to the previous frame's span end
  double own_start = 0.0;             ///< the scan's own start by vendor
  double latest_point_time = 0.0;     ///< the header stamp for NoTimestamp
  /// Added to a point's time (in double precision) gives seconds after the
  /// scan's own start: time_base − own_start for vendors with absolute
  /// per-point times (Robosense), 0 for every other vendor.
  double point_time_offset = 0.0;
  /// A long span reaches the estimator in pieces, in time order. A leading
  /// piece (every piece but the last) carries no points and only propagates
  /// through its samples, fusing its odometry (all stamped up to its last
  /// sample); the last piece goes on to the end of the scan and deskews.
  bool leading = false;
  /// Whether an earlier piece of the same span came before: the filter goes
  /// on from where that piece left it, and span_start is not applied again.
  bool continued = false;
  /// The IMU clock jumped by more than the filter can bridge, and the
  /// request's samples are the initialisation window after it: the
  /// estimator forgets its state and initialises from them as at the start
  /// (no odometry, no points); the callback returns whether it could.
  bool restart = false;
  std::vector<ScanPoint>* points = nullptr;      ///< deskewed in place; null for a leading piece
  std::vector<ScanPoint>* full_cloud = nullptr;  ///< deskewed in place when present
};

/// Propagates the filter through the request's samples, fuses its odometry,
/// applies the kinematic constraints and deskews the points in place to the
/// end of the scan. Returns false only for a restart whose window could not
/// initialise the filter (a fresh window is then needed), true otherwise.
/// Called on the sync worker's thread; may throw, which ends that thread's
/// work (the worker catches everything at its top).
using PredictionCallback = std::function<bool(const PredictionRequest&)>;

}  // namespace brisel
