/*
 * Builds the registration state from the settings and takes each scan through it: the prediction
 * callback propagates the filter and deskews the points, then process_frame registers them and
 * copies the result into an odometry record. The pipeline, the callback and the initialisation
 * sink hold one SharedRegistration, and its mutex guards the filter, IMU state, map and wheel gate
 * as a unit. Until the IMU initialisation has succeeded, a prediction changes nothing. A restart
 * comes in two halves: the prediction request resets the filter side, and the frame marked as a
 * restart brings the new map.
 */
#include <exception>
#include <optional>
#include <utility>

#include "iekf/readout.hpp"
#include "iekf/wheel_odometry.hpp"
#include "imu/imu_initialise.hpp"
#include "imu/process_scan_imu.hpp"
#include "pipeline/registration_state.hpp"
#include "platform/log.hpp"
#include "platform/rotation.hpp"
#include "registration/register_scan.hpp"
#include "tavrine_core/log_debouncer.hpp"
#include "tavrine_reg/pipeline.hpp"

namespace tavrine_reg {
namespace {

namespace ch = platform::channel;

// The array is ordered x, y, z, w, but the constructor takes w first: {0, 0, 0, 1} becomes w = 1,
// the identity.
Quat from_reported(const std::array<double, 4>& q) { return Quat(q[3], q[0], q[1], q[2]); }

std::array<double, 3> to_array(const Vec3& v) { return {v.x(), v.y(), v.z()}; }

}  // namespace

// The extrinsic enters only through the IMU state; the filter itself is built from the base link
// and gravity.
RegistrationState init_filter_state(orvik::LocalMap map, const tavrine_core::Settings& settings,
                                    const RigidTransform& extrinsic,
                                    const RigidTransform& base_link) {
  Iekf filter(base_link, settings.preprocessing.gravity);
  ImuPropagationState imu = init_imu_state(settings, extrinsic, base_link);
  // The measurement noise has to be above zero: ekf_correct otherwise logs an error and skips the
  // update, leaving the scan at its predicted state.
  return RegistrationState{.imu = std::move(imu),
                           .map = std::move(map),
                           .filter = std::move(filter),
                           .correction = {},
                           .measurement_noise = settings.lidar.covariance,
                           .max_iter = settings.registration.max_iter,
                           .wheel_gate = {},
                           .map_settings = settings.registration,
                           .quality = {},
                           .last_stamp = {},
                           .last_pose = {},
                           .held_seeds = {}};
}

platform::Result<orvik::LocalMap> make_local_map(const tavrine_core::Settings& settings) {
  return make_local_map(settings.registration);
}

// Needs only the registration settings, because that is the part RegistrationState keeps
// (map_settings) for making a later map like the first.
platform::Result<orvik::LocalMap> make_local_map(
    const tavrine_core::RegistrationSettings& settings) {
  return orvik::LocalMap::create(settings.map_capacity, orvik::NeighbourMode::Block,
                                 static_cast<float>(settings.map_resolution),
                                 settings.map_distribution_update_sensitivity);
}

platform::Result<RegistrationPipeline> RegistrationPipeline::create(
    const tavrine_core::Settings& settings) {
  // A configured matrix, rounded to a few digits for instance, need not be exactly orthonormal, so
  // the nearest rotation is taken before it becomes a quaternion. A matrix without one ends the
  // creation here, before the map is allocated.
  const platform::Result<Mat3> rotation =
      platform::nearest_rotation(settings.imu.from_lidar_rotation);
  if (!rotation.ok()) {
    return rotation.error().wrapped("LiDAR-to-IMU rotation has no nearest rotation");
  }
  RigidTransform extrinsic;
  // The trace-rule conversion of the nearest rotation.
  extrinsic.rotation = from_reported(trace_rule_quaternion(*rotation));
  extrinsic.translation = settings.imu.from_lidar_translation;

  auto map = make_local_map(settings);
  if (!map.ok()) return std::move(map).error().wrapped("Failed to create the local map");

  RigidTransform base_link;
  base_link.rotation = settings.output.base_link_from_lidar_rotation;
  base_link.translation = settings.output.base_link_from_lidar_translation;

  RegistrationState state = init_filter_state(std::move(*map), settings, extrinsic, base_link);
  // Seeded scans sit where the initialised filter puts the LiDAR:
  // R_init·R_ext and p_init + R_init·t_ext.
  const RigidTransform imu_pose = initial_imu_pose(state.imu);
  RigidTransform seed_pose;
  seed_pose.rotation = imu_pose.rotation * extrinsic.rotation;
  // With R_init the identity and p_init zero, the seed pose is the extrinsic itself.
  seed_pose.translation =
      imu_pose.translation + imu_pose.rotation.toRotationMatrix() * extrinsic.translation;
  // The state is moved from here on, so initial_imu_pose has to read state.imu first. The
  // constructor copies the filter and IMU state into fresh_filter and fresh_imu before it moves
  // the rest, which keeps them as they were before any sample.
  auto shared = std::make_shared<SharedRegistration>(std::move(state), seed_pose);

  platform::log::info("tavrine_reg::backend", "{}",
                      settings.parallelism.cpu_only ? "Backend: CPU (forced)" : "Backend: CPU");
  return RegistrationPipeline(settings, std::move(shared));
}

// The callback captures copies of the settings it needs and a shared pointer to the state, so it
// stays usable after the pipeline object is gone.
brisel::PredictionCallback make_prediction_callback(const RegistrationPipeline& pipeline) {
  const tavrine_core::Settings& settings = pipeline.settings();
  return [model = settings.wheel.kinematic_model, shared = PipelineAccess::pointer(pipeline),
          sigma = settings.wheel.kinematic_constraint_std,
          vendor = settings.preprocessing.vendor](const brisel::PredictionRequest& request) {
    // Held through propagation and deskew, so that process_frame, state_record and the sink find
    // the filter either before or after a scan's prediction, not partway through.
    const std::lock_guard lock(shared->mutex);
    RegistrationState& state = shared->state;
    if (request.restart) {
      // A new start after the sensors' clocks jumped: the filter, its IMU
      // state and the wheel readings begin again from the window; the map
      // begins again with the first frame after the restart.
      state.filter = shared->fresh_filter;
      state.imu = shared->fresh_imu;
      state.wheel_gate = {};
      // Runs after the resets, since it initialises the very objects they overwrite.
      const platform::Status status = imu_initialise(state.imu, request.imu, state.filter);
      if (!status.ok() && tavrine_core::should_log("imu_init_refused")) {
        platform::log::error(kImuLogTarget, "IMU initialisation failed: {}",
                             status.error().message());
      }
      // The only way to return false: the window was refused, and the resets above stand
      // regardless.
      return status.ok();
    }
    // The hooks live for one request; what must last from scan to scan is kept in
    // state.wheel_gate.
    WheelOdometry hooks(model, sigma, state.imu.wheel_variance, state.wheel_gate,
                        state.imu.last_body_rate);
    // Before the IMU initialisation nothing changes; the frame goes on as it is.
    (void)process_scan_imu(state.imu, state.filter, request, vendor, hooks);
    return true;
  };
}

platform::Result<AttachedPreprocessor> attach_preprocessor(
    const RegistrationPipeline& pipeline, ch::Receiver<brisel::ReadySignal> ready) {
  const tavrine_core::Settings& settings = pipeline.settings();
  brisel::CalibrationArgs calibration{settings.preprocessing.calibration_parameter_file,
                                      settings.preprocessing.calibration_samples,
                                      settings.preprocessing.calibration_gyroscope};
  auto started = brisel::start_preprocessor(
      settings.preprocessing.ahrs_method, std::move(calibration), settings.preprocessing,
      make_prediction_callback(pipeline), settings.preprocessing.gravity,
      settings.preprocessing.vendor, std::move(ready));
  if (!started.ok()) return std::move(started).error();
  AttachedPreprocessor out;
  out.preprocessor = std::move(*started);
  out.frames = brisel::take_frame_receiver(*out.preprocessor);
  // Without the receiver no frame could be read, so the attachment fails as a whole and the
  // started preprocessor is dropped with out.
  if (!out.frames) return platform::Error("Brisel channel is not available");
  return out;
}

// Shared by the copies of a sink; its mutex lets one window at a time through, including the
// logging that follows the initialisation.
struct ImuInitSink::Shared {
  std::mutex mutex;
  std::shared_ptr<SharedRegistration> registration;
};

platform::Status ImuInitSink::operator()(std::span<const brisel::ImuMessage> samples) const {
  // Lock order: the sink's mutex first, then the registration's.
  const std::lock_guard sink_lock(shared_->mutex);
  SharedRegistration& registration = *shared_->registration;
  platform::Status status;
  {
    // Released before the logging below, so a slow log write does not hold up prediction or
    // registration.
    const std::lock_guard lock(registration.mutex);
    status = imu_initialise(registration.state.imu, samples, registration.state.filter);
  }
  // A stream that keeps refusing would write this with every window.
  if (!status.ok() && tavrine_core::should_log("imu_init_refused")) {
    platform::log::error(kImuLogTarget, "IMU initialisation failed: {}", status.error().message());
  }
  return status;
}

ImuInitSink make_imu_init_sink(const RegistrationPipeline& pipeline) {
  auto shared = std::make_shared<ImuInitSink::Shared>();
  shared->registration = PipelineAccess::pointer(pipeline);
  return ImuInitSink(std::move(shared));
}

// Takes the frame by value so that its clouds can be moved into the record. A scan used for
// seeding yields no record.
std::optional<OdometryRecord> process_frame(RegistrationPipeline& pipeline,
                                            brisel::SyncedFrame frame,
                                            ch::Sender<brisel::ReadySignal>* ready) {
  SharedRegistration& shared = PipelineAccess::shared(pipeline);
  const double stamp = frame.stamp.seconds();
  OdometryRecord record;
  // Allocated before the lock: the map of a new start after a clock jump.
  std::optional<orvik::LocalMap> fresh_map;
  if (frame.restart) {
    auto made = make_local_map(pipeline.settings());
    if (made.ok()) {
      fresh_map.emplace(std::move(made).value());
    } else {
      platform::log::error("tavrine_reg::backend", "Could not start a new map: {}",
                           made.error().message());
    }
  }
  {
    const std::lock_guard lock(shared.mutex);
    RegistrationState& state = shared.state;
    // The map and the track change under one lock: quality, last stamp and held seeds all refer to
    // the old map. If no new map could be made, both stay.
    if (fresh_map) {
      state.map = std::move(*fresh_map);
      state.forget_track();
    }
    const RegistrationOutcome outcome =
        register_scan(state, frame.seeding, shared.seed_pose, frame.points, frame.scan_number,
                      stamp, ready, frame.timing);
    if (outcome.seeded) return std::nullopt;
    // Read after register_scan and under the same lock, so velocity, covariances and pose describe
    // the same corrected state.
    const StateSnapshot snapshot = state_snapshot(state.filter, state.imu.last_body_rate);
    record.pose_covariance = extract_pose_covariance(state.filter);
    record.twist_covariance = extract_twist_covariance(state.filter);
    record.linear_velocity = snapshot.velocity;
    const RigidTransform& pose = outcome.lidar_pose;
    record.orientation = {pose.rotation.x(), pose.rotation.y(), pose.rotation.z(),
                          pose.rotation.w()};
    record.position = to_array(pose.translation);
  }
  // Moved only now that register_scan has read the points; the full cloud takes precedence where
  // the frame carries one.
  record.points = frame.full_cloud ? std::move(*frame.full_cloud) : std::move(frame.points);
  record.frame_id = std::move(frame.frame_id);
  record.scan_id = frame.scan_number;
  // Registration ran on frame.stamp; the record reports the LiDAR's own stamp when there is one.
  const brisel::Stamp reported = frame.lidar_stamp.value_or(frame.stamp);
  record.stamp_sec = reported.sec;
  record.stamp_nanosec = reported.nanosec;
  record.angular_velocity = frame.angular_velocity;
  return record;
}

// Reports the filter as the last prediction or correction left it, without registering anything;
// the record's points and frame_id are left unset. The stamp is the caller's, and the state is not
// propagated to it.
OdometryRecord state_record(const RegistrationPipeline& pipeline, std::uint64_t scan_id,
                            brisel::Stamp stamp, const std::array<double, 3>& angular_velocity) {
  SharedRegistration& shared = PipelineAccess::shared(pipeline);
  OdometryRecord record;
  {
    const std::lock_guard lock(shared.mutex);
    const RegistrationState& state = shared.state;
    const StateSnapshot snapshot = state_snapshot(state.filter, state.imu.last_body_rate);
    // The LiDAR pose, as a registered frame's record holds it.
    const RigidTransform pose = corrected_lidar_pose(state.filter.state());
    record.orientation = {pose.rotation.x(), pose.rotation.y(), pose.rotation.z(),
                          pose.rotation.w()};
    record.position = to_array(pose.translation);
    record.linear_velocity = snapshot.velocity;
    record.pose_covariance = extract_pose_covariance(state.filter);
    record.twist_covariance = extract_twist_covariance(state.filter);
  }
  record.scan_id = scan_id;
  record.stamp_sec = stamp.sec;
  record.stamp_nanosec = stamp.nanosec;
  record.angular_velocity = angular_velocity;
  return record;
}

}  // namespace tavrine_reg
