#pragma once

// The registration state behind the pipeline's mutex, and the library's
// access to a pipeline's parts.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "brisel/prediction.hpp"
#include "iekf/iekf.hpp"
#include "iekf/wheel_reading_gate.hpp"
#include "imu/imu_state.hpp"
#include "orvik/local_map.hpp"
#include "registration/ekf_correct.hpp"
#include "registration/track_guard.hpp"
#include "tavrine_core/settings.hpp"
#include "tavrine_reg/pipeline.hpp"

namespace tavrine_reg {

/// Everything registration changes; only touched with the mutex held.
struct RegistrationState {
  ImuPropagationState imu;
  orvik::LocalMap map;
  Iekf filter;
  CorrectionWork correction;
  double measurement_noise = 0.0;  ///< lidar.covariance
  std::uint64_t max_iter = 0;      ///< registration.max_iter
  WheelReadingGate wheel_gate;     ///< the wheel readings of earlier scans
  /// How the map is made, for a new one when a scan has lost the old.
  tavrine_core::RegistrationSettings map_settings;
  /// The share of points matched by the recent registered scans.
  TrackQuality quality;
  /// Stamp (s) and LiDAR pose of the last registered scan; no stamp before
  /// the first one of a start.
  std::optional<double> last_stamp;
  RigidTransform last_pose;
  /// Map-seeding scans after the first of a start whose window looked at
  /// rest. A platform carried at a steady speed reads the same as one that
  /// stands still, so they wait for the first registered scan: if it lies
  /// where the start was, they go into the map at the start's pose; if not,
  /// they were taken along the way and are dropped.
  struct HeldSeed {
    std::vector<brisel::ScanPoint> points;
    std::uint64_t scan_number = 0;
  };
  std::vector<HeldSeed> held_seeds;

  /// Forgets the scans before a new start: the map they were measured
  /// against is gone.
  void forget_track() noexcept {
    quality.reset();
    last_stamp.reset();
    held_seeds.clear();
  }
};

struct SharedRegistration {
  SharedRegistration(RegistrationState s, const RigidTransform& seed)
      : fresh_filter(s.filter), fresh_imu(s.imu), state(std::move(s)), seed_pose(seed) {}

  /// The filter and IMU state as a new pipeline has them, for a restart
  /// after the sensors' clocks jumped.
  const Iekf fresh_filter;
  const ImuPropagationState fresh_imu;
  std::mutex mutex;
  RegistrationState state;
  /// Pose of the LiDAR in the world frame that the IMU initialisation
  /// defines; map-seeding frames are inserted there.
  RigidTransform seed_pose;
};

struct PipelineAccess {
  static SharedRegistration& shared(const RegistrationPipeline& p) { return *p.shared_; }
  static const std::shared_ptr<SharedRegistration>& pointer(const RegistrationPipeline& p) {
    return p.shared_;
  }
};

/// `init_filter_state`: the registration state of a new pipeline.
RegistrationState init_filter_state(orvik::LocalMap map, const tavrine_core::Settings& settings,
                                    const RigidTransform& extrinsic,
                                    const RigidTransform& base_link);

/// The local map as the settings make it: capacity, resolution and
/// sensitivity, 27-cell plane queries.
platform::Result<orvik::LocalMap> make_local_map(const tavrine_core::Settings& settings);
platform::Result<orvik::LocalMap> make_local_map(
    const tavrine_core::RegistrationSettings& settings);

/// The prediction callback over the pipeline's state: under the mutex,
/// propagation through the request's samples with the configured vehicle
/// model's odometry hooks, then the deskew of its points.
brisel::PredictionCallback make_prediction_callback(const RegistrationPipeline& pipeline);

}  // namespace tavrine_reg
