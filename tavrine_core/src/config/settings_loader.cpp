#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "config/key_reader.hpp"
#include "config/lower_case.hpp"
#include "config/value_kinds.hpp"
#include "platform/rotation.hpp"
#include "tavrine_core/settings.hpp"

namespace tavrine_core {
namespace {

using platform::Error;
using platform::Result;
using selvarin::Rhs;

// Converters with the key's name as their only other argument, in the shape
// KeyReader::read takes.
Result<double> as_float(const Rhs& v, std::string_view n) { return to_float(v, n); }
Result<double> as_length(const Rhs& v, std::string_view n) { return to_length(v, n); }
Result<std::string> as_text(const Rhs& v, std::string_view n) { return to_text(v, n); }

// A length stored in single precision; finite once narrowed.
Result<float> as_length32(const Rhs& v, std::string_view n) {
  const Result<double> length = to_length(v, n, "float32");
  if (!length.ok()) return length.error();
  const float narrowed = narrow_to_float(*length);
  if (!std::isfinite(narrowed)) return not_finite(n);
  return narrowed;
}

// A word setting: a string (paths rejected) given to its parser.
template <class Parse>
auto word(Parse parse, std::string_view type_word) {
  return [parse, type_word](const Rhs& v, std::string_view n) -> decltype(parse("")) {
    const Result<std::string> text = to_word(v, n, type_word);
    if (!text.ok()) return text.error();
    return parse(*text);
  };
}

// The reliability of an input topic: a string or a path.
Result<Qos> qos_word_or_path(const Rhs& v, std::string_view n) {
  const Result<std::string> text = to_text(v, n, "Qos");
  if (!text.ok()) return text.error();
  return parse_qos(*text);
}

// An optional text whose empty value means unset.
auto unset_when_empty(std::string_view type_word) {
  return [type_word](const Rhs& v, std::string_view n) -> Result<std::optional<std::string>> {
    Result<std::string> text = to_text(v, n, type_word);
    if (!text.ok()) return text.error();
    if (text->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*text));
  };
}

// Voxel sizes, blend weights and gravity: zero, negative or infinite values
// would divide by zero or stall the map later.
Error not_above_zero(std::string_view n) {
  return Error(fmt::format("Expected a value above zero for '{}'", n));
}

template <class T>
Result<T> above_zero(Result<T> value, std::string_view n) {
  if (value.ok() && !(*value > T{0})) return not_above_zero(n);
  return value;
}

// A size used in single precision (a voxel side, a leaf size), narrowed: it
// must be a normal number. Points are keyed by its reciprocal, which for a
// normal size is finite and above zero; a size that narrows to infinity
// would put every point into one voxel, and one that narrows to zero or to a
// subnormal has no finite reciprocal.
Result<float> normal_size32(double size, std::string_view n) {
  const float narrowed = narrow_to_float(size);
  if (std::isinf(narrowed)) return not_finite(n);
  if (!std::isnormal(narrowed) || narrowed < 0.0f) return not_above_zero(n);
  return narrowed;
}

// The voxel side of the map, stored in double precision and used narrowed.
Result<double> map_side(const Rhs& v, std::string_view n) {
  Result<double> side = above_zero(to_length(v, n), n);
  if (!side.ok()) return side;
  const Result<float> narrowed = normal_size32(*side, n);
  if (!narrowed.ok()) return narrowed.error();
  return side;
}

// Covariances and noise levels: a negative variance makes the filter's
// covariance indefinite.
Result<double> non_negative_float(const Rhs& v, std::string_view n) {
  Result<double> value = to_float(v, n);
  if (value.ok() && *value < 0.0) {
    return Error(fmt::format("Expected a non-negative value for '{}'", n));
  }
  return value;
}

Result<Eigen::Vector3d> noise_vector(const Rhs& v, std::string_view n) {
  const Result<double> value = non_negative_float(v, n);
  if (!value.ok()) return value.error();
  return Eigen::Vector3d(Eigen::Vector3d::Constant(*value));
}

// A rotation matrix as written and the nearest proper rotation to it; a
// matrix without one (rank-deficient) cannot place a sensor.
struct ConfiguredRotation {
  Eigen::Matrix3d written;
  Eigen::Matrix3d nearest;
};

Result<ConfiguredRotation> configured_rotation(const Rhs& v, std::string_view n) {
  const Result<Eigen::Matrix3d> matrix = to_matrix3(v, n);
  if (!matrix.ok()) return matrix.error();
  const Result<Eigen::Matrix3d> rotation = platform::nearest_rotation(*matrix);
  if (!rotation.ok()) {
    return Error(fmt::format("Expected a matrix with a nearest rotation for '{}': {}", n,
                             rotation.error().message()));
  }
  return ConfiguredRotation{*matrix, *rotation};
}

// The LiDAR-to-IMU rotation: stored as written, once it has a nearest rotation.
Result<Eigen::Matrix3d> imu_rotation(const Rhs& v, std::string_view n) {
  const Result<ConfiguredRotation> rotation = configured_rotation(v, n);
  if (!rotation.ok()) return rotation.error();
  return rotation->written;
}

// The base_link rotation: the nearest proper rotation to the matrix, as a
// unit quaternion.
Result<Eigen::Quaterniond> base_link_rotation(const Rhs& v, std::string_view n) {
  const Result<ConfiguredRotation> rotation = configured_rotation(v, n);
  if (!rotation.ok()) return rotation.error();
  return platform::matrix_to_quaternion(rotation->nearest);
}

void read_registration(KeyReader r, Settings& s) {
  RegistrationSettings& reg = s.registration;
  r.read("neighbors_max_range", reg.neighbors_max_range, as_length);
  r.read("max_iter", reg.max_iter, to_count);
  KeyReader map = r.scoped({"map"});
  map.read("resolution", reg.map_resolution, map_side);
  // A map of no voxels drops every Gaussian: the filter would never correct.
  map.read("capacity", reg.map_capacity,
           [](const Rhs& v, std::string_view n) { return above_zero(to_count(v, n), n); });
  map.read("distribution_update_sensitivity", reg.map_distribution_update_sensitivity,
           [](const Rhs& v, std::string_view n) { return above_zero(to_float32(v, n), n); });
}

void read_lidar(KeyReader r, Settings& s) {
  r.read("topic", s.lidar.topic, as_text);
  r.read("qos.reliability", s.lidar.qos_reliability, qos_word_or_path);
  r.read("vendor", s.preprocessing.vendor, word(parse_lidar_vendor, "LidarVendor"));
  r.read("covariance", s.lidar.covariance, as_float);
  r.read("as_sync", s.preprocessing.as_sync, to_flag);
}

void read_kinematic_model(KeyReader& wheel, KinematicModel& model) {
  std::string text;
  wheel.read("kinematic_model", text,
             [](const Rhs& v, std::string_view n) { return to_word(v, n, "string"); });
  if (!wheel.ok()) return;
  // Only the Ackermann model reads its offset; for the others the offset is
  // marked used, so that setting it draws no never-used warning.
  KeyReader ackermann = wheel.scoped({"ackermann"});
  ScopePair* offset_tables = nullptr;
  if (lower_case(text) == "ackermann") {
    offset_tables = &ackermann.pair();
  } else {
    ackermann.mark_used("imu_to_rear_axle");
  }
  Result<KinematicModel> parsed = parse_kinematic_model(text, offset_tables);
  if (!parsed.ok()) return wheel.fail(std::move(parsed).error());
  model = *parsed;
}

void read_wheel(KeyReader r, Settings& s) {
  WheelSettings& wheel = s.wheel;
  r.read("topic", wheel.topic, as_text);
  r.read("qos.reliability", wheel.qos_reliability, qos_word_or_path);
  // A velocity update with no measurement noise leaves a velocity variance
  // of zero: the filter's covariance would have no inverse.
  r.read_optional("covariance", wheel.covariance,
                  [](const Rhs& v, std::string_view n) { return above_zero(to_float(v, n), n); });
  s.preprocessing.wheel_covariance = wheel.covariance;
  r.read("kinematic_constraint_std", wheel.kinematic_constraint_std, non_negative_float);
  read_kinematic_model(r, wheel.kinematic_model);
  KeyReader to_imu = r.scoped({"to_imu_transform"});
  to_imu.read("use_tf_tree", s.preprocessing.wheel_to_imu_use_tf_tree, to_flag);
  to_imu.read("rotation", s.preprocessing.wheel_to_imu_rotation, to_matrix3);
}

void read_imu(KeyReader r, Settings& s) {
  ImuSettings& imu = s.imu;
  PreprocessingSettings& pre = s.preprocessing;
  r.read("topic", imu.topic, as_text);
  r.read("qos.reliability", imu.qos_reliability, qos_word_or_path);
  r.read("initial_setup", imu.initial_setup, to_time);
  pre.initial_setup = imu.initial_setup;
  KeyReader from_lidar = r.scoped({"from_lidar_transform"});
  from_lidar.read("use_tf_tree", pre.imu_from_lidar_use_tf_tree, to_flag);
  from_lidar.read("translation", imu.from_lidar_translation, to_vector3_lengths);
  from_lidar.read("rotation", imu.from_lidar_rotation, imu_rotation);
  r.scoped({"ahrs_filtering"})
      .read("method", pre.ahrs_method, word(parse_ahrs_method, "MadgwickSetting"));
  // The AHRS input is divided by it: zero would fill the filter with infinities.
  r.read("gravity", pre.gravity,
         [](const Rhs& v, std::string_view n) { return above_zero(to_float(v, n), n); });
  r.read("covariance_gyroscope", imu.covariance_gyroscope, noise_vector);
  r.read("covariance_gyroscope_bias", imu.covariance_gyroscope_bias, noise_vector);
  r.read("covariance_acceleration", imu.covariance_acceleration, noise_vector);
  r.read("covariance_acceleration_bias", imu.covariance_acceleration_bias, noise_vector);
  KeyReader calibration = r.scoped({"calibration"});
  calibration.read("gyroscope", pre.calibration_gyroscope, to_flag);
  calibration.read("samples", pre.calibration_samples, to_count);
  calibration.read("parameter_file", pre.calibration_parameter_file,
                   unset_when_empty("optional string"));
}

void read_terminal(KeyReader terminal, Settings& s, const LogFilterSink& log_filter) {
  terminal.read("ui", s.output.terminal_ui, to_flag);
  bool debug = false;
  terminal.read("debug", debug, to_flag);
  if (debug) {
    terminal.read("debug_fps", s.output.terminal_debug_fps, to_count32);
  } else {
    terminal.mark_used("debug_fps");
    s.output.terminal_debug_fps = 0;
  }
  terminal.read("warning_debounce", s.preprocessing.warning_debounce, to_time);
  std::optional<std::string> log_level;
  terminal.read_optional("log_level", log_level, as_text);
  if (!terminal.ok() || !log_level) return;
  // The filter goes into the environment, where a NUL byte would cut it short.
  if (log_level->find('\0') != std::string::npos) {
    return terminal.fail(Error("Expected a log level without NUL bytes for 'log_level'"));
  }
  platform::Status handed = log_filter(*log_level);
  if (!handed.ok()) terminal.fail(std::move(handed).error());
}

void read_output(KeyReader r, Settings& s, const LogFilterSink& log_filter) {
  OutputSettings& out = s.output;
  read_terminal(r.scoped({"terminal"}), s, log_filter);
  r.scoped({"rerun"}).read("undistorted_static_world", out.rerun_undistorted_static_world, to_flag);
  r.read("global_frame", s.preprocessing.global_frame, as_text);
  r.read("logger_prefix", out.logger_prefix, as_text);
  r.scoped({"mapping"}).read("resolution", out.mapping_resolution, as_length32);
  const auto qos = word(parse_qos, "Qos");
  r.read("lio_odometry_msg_qos", out.lio_odometry_msg_qos, qos);
  r.read("imu_ahrs_filtered_topic", out.imu_ahrs_filtered_topic, as_text);
  r.read("lio_path_msg_qos", out.lio_path_msg_qos, qos);
  r.read("imu_odometry_msg_qos", out.imu_odometry_msg_qos, qos);
  r.read("imu_path_msg_qos", out.imu_path_msg_qos, qos);
  r.read("imu_ahrs_filtered_msg_qos", out.imu_ahrs_filtered_msg_qos, qos);
  KeyReader base_link = r.scoped({"base_link"});
  base_link.read_optional("frame_id", out.base_link_frame_id, unset_when_empty("string"));
  KeyReader from_lidar = base_link.scoped({"from_lidar_transform"});
  from_lidar.read("use_tf_tree", out.base_link_use_tf_tree, to_flag);
  from_lidar.read("translation", out.base_link_from_lidar_translation, to_vector3_lengths);
  from_lidar.read("rotation", out.base_link_from_lidar_rotation, base_link_rotation);
}

// A range setting stored as two bounds.
template <class Convert>
void read_bounds(KeyReader& r, std::string_view name, float& lower, float& upper, Convert convert) {
  Bounds bounds;
  r.read(name, bounds, convert);
  lower = bounds.first;
  upper = bounds.second;
}

void read_filter(KeyReader filter, PreprocessingSettings& pre) {
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  constexpr double kHighest = std::numeric_limits<double>::max();
  FilterConfig& f = pre.filter;
  const auto box_range = [](const Rhs& v, std::string_view n) {
    return to_length_range(v, n, kLowest, kHighest);
  };
  KeyReader box = filter.scoped({"bounding_box"});
  read_bounds(box, "x", f.box_min.x(), f.box_max.x(), box_range);
  read_bounds(box, "y", f.box_min.y(), f.box_max.y(), box_range);
  read_bounds(box, "z", f.box_min.z(), f.box_max.z(), box_range);
  box.read("invert", f.box_invert, to_flag);

  KeyReader distance = filter.scoped({"distance"});
  read_bounds(
      distance, "range", f.distance_min, f.distance_max,
      [](const Rhs& v, std::string_view n) { return to_length_range(v, n, 0.0, 0.4 * kHighest); });
  distance.read("invert", f.distance_invert, to_flag);

  KeyReader fov = filter.scoped({"horizontal_fov"});
  read_bounds(fov, "degrees", f.fov_from, f.fov_to, to_angle_range);
  fov.read("enable", f.fov_enable, to_flag);
  fov.read("invert", f.fov_invert, to_flag);
  fov.read("forward", f.fov_forward, to_vector2);

  KeyReader polygon = filter.scoped({"polygon_2d"});
  polygon.read("coords", f.polygon, to_polygon);
  polygon.read("invert", f.polygon_invert, to_flag);
  polygon.read("global_zero_frame", pre.global_zero_frame, as_text);

  KeyReader intensity = filter.scoped({"intensity"});
  read_bounds(intensity, "values", f.intensity_min, f.intensity_max, to_float_range);
  intensity.read("invert", f.intensity_invert, to_flag);
}

void read_preprocessing(KeyReader r, Settings& s) {
  PreprocessingSettings& pre = s.preprocessing;
  r.read("initial_scan_accumulate", pre.initial_scan_accumulate, to_count);
  KeyReader downsample = r.scoped({"downsample"});
  downsample.read("point_skip", pre.point_skip, to_count);
  downsample.read("backend", pre.backend,
                  word(parse_preprocessing_backend, "PreprocessingBackend"));
  downsample.read("bypass_output_downsample", pre.bypass_output_downsample, to_flag);
  // The leaf size is the product with the map's side in double precision,
  // narrowed once; a failure names the factor, the key read last.
  downsample.read("query_resolution_factor", pre.leaf_size,
                  [side = s.registration.map_resolution](const Rhs& v, std::string_view n) {
                    const Result<double> factor = above_zero(to_float(v, n), n);
                    if (!factor.ok()) return Result<float>(factor.error());
                    return normal_size32(side * *factor, n);
                  });
  read_filter(r.scoped({"filter"}), pre);
}

void read_parallelism(KeyReader r, Settings& s) {
  r.read("num_threads", s.parallelism.num_threads,
         [](const Rhs& v, std::string_view) { return to_thread_count(v); });
  r.read("cpu_only", s.parallelism.cpu_only, to_flag);
}

}  // namespace

platform::Status write_log_filter(const std::string& text) {
  if (::setenv(kLogFilterVariable, text.c_str(), 1) != 0) {
    return Error(fmt::format("Failed to set {}: {}", kLogFilterVariable, std::strerror(errno)));
  }
  return {};
}

Result<Settings> read_settings(selvarin::ConfigTable& default_table,
                               selvarin::ConfigTable& user_table, const LogFilterSink& log_filter) {
  std::optional<Error> error;
  const auto reader = [&](const std::string& ns) {
    return KeyReader(ScopePair{user_table.scope.scoped({ns}), default_table.scope.scoped({ns})},
                     error);
  };
  Settings settings;
  read_registration(reader("registration"), settings);
  read_lidar(reader("lidar"), settings);
  read_wheel(reader("wheel"), settings);
  read_imu(reader("imu"), settings);
  read_output(reader("output"), settings, log_filter);
  read_preprocessing(reader("preprocessing"), settings);
  read_parallelism(reader("parallelism"), settings);
  if (error) return std::move(*error);
  return settings;
}

Result<Settings> load_settings(selvarin::ConfigTable default_table,
                               selvarin::ConfigTable user_table, const LogFilterSink& log_filter) {
  default_table.scope.set_root(false);
  return read_settings(default_table, user_table, log_filter);
}

}  // namespace tavrine_core
