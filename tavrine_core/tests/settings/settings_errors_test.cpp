/*
 * Checks that loading refuses bad configurations with exact messages and that, of several
 * failures, the first in a fixed reading order is the one reported. The first test loads small
 * user texts over the default table, so each text holds only the keys its check needs. The second
 * cuts lines out of the default text to tell required keys from optional ones. The third sets a
 * growing or shrinking tail of the key list wrongly and expects the failure of its first key.
 * Messages are compared whole, so new wording in the loader needs the same wording here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_fixture.hpp"

namespace tavrine_core {
namespace {

// A decimal literal beyond the double range: the configuration language
// reads it as infinity (it has no exponent notation).
std::string huge(std::string_view suffix = "") {
  // This writes 10^400, while the largest double is about 1.8 × 10^308. The suffix decides the
  // kind of the literal: "m" or "s" makes it a length or a time, ".0" a plain float. Without the
  // right suffix the value would fail as a wrong kind before its size was looked at.
  return "1" + std::string(400, '0') + std::string(suffix);
}
// Finite as a double, infinite once narrowed to single precision.
std::string beyond_float(std::string_view suffix = "") {
  // This writes 10^39, just past the largest single-precision number of about 3.4 × 10^38 and far
  // inside the double range. A check made only before narrowing would let it through.
  return "1" + std::string(39, '0') + std::string(suffix);
}
// 10^-exponent in decimals: above zero as a double, zero or subnormal once
// narrowed to single precision for exponents past 38.
std::string tiny(int exponent, std::string_view suffix) {
  // The exponent must be at least 1, because a negative count cast to std::size_t becomes huge.
  // For example, tiny(40, "m") writes 39 zeros after the point and then the 1, which is 10^-40 m.
  return "0." + std::string(static_cast<std::size_t>(exponent - 1), '0') + "1" +
         std::string(suffix);
}

// One user text and the failure it must give. Rows do not depend on each other, as each is loaded
// on its own.
struct ErrorCase {
  // Holds more than one line where a check is reached only under a condition: debug_fps needs
  // output.terminal.debug = true, and imu_to_rear_axle needs the Ackermann model. It is an owning
  // string because some rows are put together at run time from huge(), beyond_float() or tiny().
  std::string user_text;
  // The name quoted in a mismatch is the end of the dotted key, so registration.map.resolution and
  // output.mapping.resolution both appear as 'resolution'. Only the type word, float64 or float32,
  // tells them apart.
  std::string message;
};

// Catches a check that is missing, too lenient or worded differently: each
// user text must fail loading with exactly this message, although the
// default table holds a valid value for the key.
TEST(SettingsErrors, UserValuesFailWithTheirMessages) {
  // The groups go from coarse to fine: wrong kind, then counts, words, shapes of vectors and
  // matrices, ranges, and at last values of the right kind that cannot be used. The language does
  // not convert between kinds, which gives many rows their point: gravity = 9 fails because 9 is
  // an integer, and map.resolution = 0.5 fails because a length needs a unit. The spellings
  // Ackermann, ACKERMANN and ackermann all get as far as the offset's own checks, so the case of
  // that model's name does not matter.
  const std::vector<ErrorCase> cases = {
      // Kinds and their type words.
      {"imu.gravity = 9", "Pattern mismatch for 'gravity'. Expected pattern for type `float64`."},
      {"registration.map.distribution_update_sensitivity = 10",
       "Pattern mismatch for 'distribution_update_sensitivity'. Expected pattern for type "
       "`float32`."},
      {"registration.map.resolution = 0.5",
       "Pattern mismatch for 'resolution'. Expected pattern for type `float64`."},
      {"output.mapping.resolution = 0.2",
       "Pattern mismatch for 'resolution'. Expected pattern for type `float32`."},
      {"imu.initial_setup = 100mm",
       "Pattern mismatch for 'initial_setup'. Expected pattern for type `float64`."},
      {"registration.neighbors_max_range = 5s",
       "Pattern mismatch for 'neighbors_max_range'. Expected pattern for type `float64`."},
      {"imu.calibration.samples = 100.0",
       "Pattern mismatch for 'samples'. Expected pattern for type `uint64`."},
      {"lidar.as_sync = 1", "Pattern mismatch for 'as_sync'. Expected pattern for type `bool`."},
      {"lidar.topic = 5", "Pattern mismatch for 'topic'. Expected pattern for type `string`."},
      {"imu.calibration.parameter_file = 5",
       "Pattern mismatch for 'parameter_file'. Expected pattern for type `optional string`."},
      {"output.base_link.frame_id = true",
       "Pattern mismatch for 'frame_id'. Expected pattern for type `string`."},
      {"lidar.vendor = /ouster",
       "Pattern mismatch for 'vendor'. Expected pattern for type `LidarVendor`."},
      {"imu.ahrs_filtering.method = 1",
       "Pattern mismatch for 'method'. Expected pattern for type `MadgwickSetting`."},
      {"preprocessing.downsample.backend = /cpu",
       "Pattern mismatch for 'backend'. Expected pattern for type `PreprocessingBackend`."},
      {"output.lio_odometry_msg_qos = /reliable",
       "Pattern mismatch for 'lio_odometry_msg_qos'. Expected pattern for type `Qos`."},
      {"imu.qos.reliability = 1",
       "Pattern mismatch for 'qos.reliability'. Expected pattern for type `Qos`."},
      {"wheel.kinematic_model = /ackermann",
       "Pattern mismatch for 'kinematic_model'. Expected pattern for type `string`."},
      {"imu.from_lidar_transform.translation = 1m",
       "Pattern mismatch for 'translation'. Expected pattern for type `Vector3`."},
      {"wheel.to_imu_transform.rotation = 1.0",
       "Pattern mismatch for 'rotation'. Expected pattern for type `Matrix3`."},
      {"preprocessing.filter.horizontal_fov.forward = 1.0",
       "Pattern mismatch for 'forward'. Expected pattern for type `Vector2`."},
      {"preprocessing.filter.polygon_2d.coords = 1m",
       "Pattern mismatch for 'coords'. Expected pattern for type `Point2 list`."},
      {"preprocessing.filter.bounding_box.x = 5m",
       "Pattern mismatch for 'x'. Expected pattern for type `range`."},
      {"preprocessing.filter.intensity.values = 0.5",
       "Pattern mismatch for 'values'. Expected pattern for type `range`."},

      // Counts.
      {"registration.max_iter = -1",
       "Failed to convert 'max_iter' to type `uint64`: -1 is out of range"},
      {"output.terminal.debug = true\noutput.terminal.debug_fps = 4294967296",
       "Failed to convert 'debug_fps' to type `int32`: 4294967296 is out of range"},
      {"output.terminal.debug = true\noutput.terminal.debug_fps = -1",
       "Failed to convert 'debug_fps' to type `int32`: -1 is out of range"},
      {"output.terminal.debug = true\noutput.terminal.debug_fps = 1.0",
       "Pattern mismatch for 'debug_fps'. Expected pattern for type `int32`."},
      {"parallelism.num_threads = 2.0", "parallelism.num_threads must be an integer or 'all'"},
      {"parallelism.num_threads = every", "parallelism.num_threads must be an integer or 'all'"},
      {"parallelism.num_threads = /all", "parallelism.num_threads must be an integer or 'all'"},
      {"parallelism.num_threads = 4m", "parallelism.num_threads must be an integer or 'all'"},
      {"parallelism.num_threads = -2", "parallelism.num_threads must be an integer or 'all'"},

      // Words.
      {"lidar.vendor = Livox_Mid360", "Unknown Lidar vendor."},
      {"lidar.vendor = \" Ouster\"", "Unknown Lidar vendor."},
      {"wheel.qos.reliability = best_effort", "Unknown reliability setting."},
      {"lidar.qos.reliability = /reliable", "Unknown reliability setting."},
      {"imu.ahrs_filtering.method = Madgwick", "Unknown AHRS filtering method: Madgwick"},
      {"preprocessing.downsample.backend = GPU",
       "Unknown preprocessing backend: GPU. Expected 'Backend' or 'Cpu'."},
      {"wheel.kinematic_model = Differential_Drive", "Unknown kinematic model: Differential_Drive"},
      {"wheel.kinematic_model = Ackermann\nwheel.ackermann.imu_to_rear_axle = [1m, 2m]",
       "Expected three vector components for imu_to_rear_axle"},
      {"wheel.kinematic_model = ACKERMANN\nwheel.ackermann.imu_to_rear_axle = [1m, 2, 3m]",
       "All imu_to_rear_axle components must be length values."},
      {"wheel.kinematic_model = ackermann\nwheel.ackermann.imu_to_rear_axle = 1m",
       "Pattern mismatch for 'imu_to_rear_axle'. Expected pattern for type `Vector3`."},

      // Vectors and matrices.
      {"imu.from_lidar_transform.translation = [1m, 2m]", "Expected three vector components."},
      {"output.base_link.from_lidar_transform.translation = [1m, 2, 3m]",
       "All components must be length values."},
      {"imu.from_lidar_transform.rotation = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]",
       "Rotation matrix must have 3 rows."},
      {"imu.from_lidar_transform.rotation = [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, "
       "1.0]]",
       "Matrix row must have 3 columns."},
      {"wheel.to_imu_transform.rotation = [1.0, [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]",
       "Expected a row to be an array."},
      {"output.base_link.from_lidar_transform.rotation = [[1.0, 0.0, 0.0], [0.0, 1, 0.0], [0.0, "
       "0.0, 1.0]]",
       "Matrix element must be a float."},
      {"preprocessing.filter.horizontal_fov.forward = [1.0]",
       "Expected two components for forward vector."},
      {"preprocessing.filter.horizontal_fov.forward = [1, 0]",
       "Forward vector components must be floats."},
      {"preprocessing.filter.polygon_2d.coords = [[0m, 0m], 1m]",
       "Expected polygon vertex to be an array [x, y]."},
      {"preprocessing.filter.polygon_2d.coords = [[0m]]",
       "Expected two components [x, y] for polygon vertex."},
      {"preprocessing.filter.polygon_2d.coords = [[0m, 0m], [1, 2]]",
       "Polygon vertex components must be united values (e.g., in meters)."},
      {"preprocessing.filter.polygon_2d.coords = [[0m, 1s]]",
       "Polygon vertex components must be united values (e.g., in meters)."},

      // Ranges.
      {"preprocessing.filter.bounding_box.x = 1..2",
       "Expected a united length value for range 'x'"},
      {"preprocessing.filter.bounding_box.y = 1m..2s",
       "Expected a united length value for range 'y'"},
      {"preprocessing.filter.bounding_box.z = ..2", "Expected a united length value for range 'z'"},
      {"preprocessing.filter.distance.range = 1s..",
       "Expected a united length value for range 'range'"},
      {"preprocessing.filter.horizontal_fov.degrees = 45",
       "Expected a range expression for field 'degrees'"},
      {"preprocessing.filter.horizontal_fov.degrees = 10m..",
       "Expected numeric value for 'from' in angle range 'degrees'"},
      {"preprocessing.filter.horizontal_fov.degrees = ..10s",
       "Expected numeric value for 'to' in angle range 'degrees'"},
      {"preprocessing.filter.intensity.values = 0..",
       "Expected floating value for 'from' in float range 'values'"},
      {"preprocessing.filter.intensity.values = ..1",
       "Expected floating value for 'to' in float range 'values'"},
      {"preprocessing.filter.intensity.values = 0m..1m",
       "Expected numeric value for 'from' in float range 'values'"},
      {"preprocessing.filter.intensity.values = 0.0..1m",
       "Expected numeric value for 'to' in float range 'values'"},

      // Values that would later crash, hang or spread NaN.
      {"registration.map.resolution = 0m", "Expected a value above zero for 'resolution'"},
      {"registration.map.resolution = -50cm", "Expected a value above zero for 'resolution'"},
      {"registration.map.resolution = " + tiny(50, "m"),
       "Expected a value above zero for 'resolution'"},
      {"registration.map.resolution = " + tiny(40, "m"),
       "Expected a value above zero for 'resolution'"},
      {"registration.map.resolution = " + huge("m"), "Expected a finite value for 'resolution'"},
      {"registration.map.resolution = " + beyond_float("m"),
       "Expected a finite value for 'resolution'"},
      {"registration.map.capacity = 0", "Expected a value above zero for 'capacity'"},
      {"registration.map.distribution_update_sensitivity = 0.0",
       "Expected a value above zero for 'distribution_update_sensitivity'"},
      {"registration.map.distribution_update_sensitivity = " + beyond_float(".0"),
       "Expected a finite value for 'distribution_update_sensitivity'"},
      {"preprocessing.downsample.query_resolution_factor = 0.0",
       "Expected a value above zero for 'query_resolution_factor'"},
      {"preprocessing.downsample.query_resolution_factor = -0.5",
       "Expected a value above zero for 'query_resolution_factor'"},
      {"preprocessing.downsample.query_resolution_factor = " + huge(".0"),
       "Expected a finite value for 'query_resolution_factor'"},
      // The leaf size, resolution × factor once narrowed, must be a normal
      // single-precision number: zero, subnormal or infinite are refused.
      {"preprocessing.downsample.query_resolution_factor = " + tiny(45, ""),
       "Expected a value above zero for 'query_resolution_factor'"},
      {"preprocessing.downsample.query_resolution_factor = " + tiny(39, ""),
       "Expected a value above zero for 'query_resolution_factor'"},
      {"preprocessing.downsample.query_resolution_factor = 1" + std::string(300, '0') + ".0",
       "Expected a finite value for 'query_resolution_factor'"},
      {"registration.map.resolution = 1" + std::string(38, '0') +
           "m\npreprocessing.downsample.query_resolution_factor = 10.0",
       "Expected a finite value for 'query_resolution_factor'"},
      {"imu.gravity = " + huge(".0"), "Expected a finite value for 'gravity'"},
      {"imu.gravity = 0.0", "Expected a value above zero for 'gravity'"},
      {"imu.gravity = -9.81", "Expected a value above zero for 'gravity'"},
      {"imu.initial_setup = " + huge("s"), "Expected a finite value for 'initial_setup'"},
      {"output.mapping.resolution = " + beyond_float("m"),
       "Expected a finite value for 'resolution'"},
      {"imu.from_lidar_transform.translation = [0m, " + huge("m") + ", 0m]",
       "Expected a finite value for 'translation'"},
      {"wheel.to_imu_transform.rotation = [[1.0, 0.0, 0.0], [0.0, " + huge(".0") +
           ", 0.0], [0.0, 0.0, 1.0]]",
       "Expected a finite value for 'rotation'"},
      {"preprocessing.filter.horizontal_fov.forward = [" + beyond_float(".0") + ", 0.0]",
       "Expected a finite value for 'forward'"},
      {"preprocessing.filter.polygon_2d.coords = [[0m, " + beyond_float("m") + "]]",
       "Expected a finite value for 'coords'"},
      // The shape of every vertex is checked before any value is refused.
      {"preprocessing.filter.polygon_2d.coords = [[0m, " + beyond_float("m") + "], [1, 2]]",
       "Polygon vertex components must be united values (e.g., in meters)."},
      {"wheel.kinematic_model = Ackermann\nwheel.ackermann.imu_to_rear_axle = [" + huge("m") +
           ", 0m, 0m]",
       "Expected a finite value for 'imu_to_rear_axle'"},
      {"imu.covariance_gyroscope = -0.1",
       "Expected a non-negative value for 'covariance_gyroscope'"},
      {"imu.covariance_gyroscope_bias = -0.1",
       "Expected a non-negative value for 'covariance_gyroscope_bias'"},
      {"imu.covariance_acceleration = -0.1",
       "Expected a non-negative value for 'covariance_acceleration'"},
      {"imu.covariance_acceleration_bias = -0.1",
       "Expected a non-negative value for 'covariance_acceleration_bias'"},
      // A variance of zero leaves the filter's covariance singular.
      {"wheel.covariance = -0.1", "Expected a value above zero for 'covariance'"},
      {"wheel.covariance = 0.0", "Expected a value above zero for 'covariance'"},
      {"wheel.covariance = 1",
       "Pattern mismatch for 'covariance'. Expected pattern for type `float64`."},
      {"wheel.kinematic_constraint_std = -0.001",
       "Expected a non-negative value for 'kinematic_constraint_std'"},
      {"output.base_link.from_lidar_transform.rotation = [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], "
       "[0.0, 0.0, 0.0]]",
       "Expected a matrix with a nearest rotation for 'rotation': matrix is rank-deficient"},
      {"imu.from_lidar_transform.rotation = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.0]]",
       "Expected a matrix with a nearest rotation for 'rotation': matrix is rank-deficient"},

      // The first failure in reading order wins: registration before imu,
      // topic before gravity, output before preprocessing before parallelism.
      {"imu.gravity = 9\nregistration.max_iter = -1",
       "Failed to convert 'max_iter' to type `uint64`: -1 is out of range"},
      {"imu.gravity = 9\nimu.topic = 5",
       "Pattern mismatch for 'topic'. Expected pattern for type `string`."},
      {"parallelism.cpu_only = 1\npreprocessing.initial_scan_accumulate = -1\noutput.logger_prefix "
       "= 1",
       "Pattern mismatch for 'logger_prefix'. Expected pattern for type `string`."},
      {"preprocessing.filter.intensity.invert = 1\nparallelism.cpu_only = 1",
       "Pattern mismatch for 'invert'. Expected pattern for type `bool`."},
  };
  // The leaf size rows combine two keys. With the default resolution of 0.5, a factor of 10^-39
  // gives 5 × 10^-40, below the smallest normal single-precision number of about 1.2 × 10^-38, and
  // is reported as not above zero. A resolution of 10^38 m still fits single precision, but times
  // a factor of 10 it gives 10^39, which does not. The message then names the factor, although the
  // resolution is just as much the cause.
  for (const ErrorCase& c : cases) {
    // The user's value takes precedence over the default one even when it is bad: the loader must
    // report it and not fall back to the valid default.
    const platform::Result<Settings> loaded = load_user_text(c.user_text);
    // A text that loads without failure ends the whole test here, because there is no error to
    // read on the next line. A wrong message is only recorded, and the remaining rows still run.
    ASSERT_FALSE(loaded.ok()) << c.user_text;
    // The user text is printed because several rows share one message. Similar rows can also
    // differ on purpose: /reliable is an unknown word for lidar.qos.reliability but a wrong kind
    // for output.lio_odometry_msg_qos, so the two kinds of reliability key are not interchangeable
    // here.
    EXPECT_EQ(loaded.error().message(), c.message) << c.user_text;
  }
}

// Catches keys silently defaulted when both tables lack them, and the three
// optional keys wrongly required.
TEST(SettingsErrors, KeysAbsentFromBothTables) {
  // The lambda below captures this string by reference and copies it on each call, so each removal
  // starts from the complete default text and not from the result of an earlier one.
  const std::string defaults(default_configuration_text());
  // Returns the default text with the given pieces cut out. A piece must match the text character
  // for character, spaces and value included, so a changed default has to be changed here too. The
  // line break and any indentation around the piece remain, which leaves a blank line.
  const auto without = [&defaults](std::vector<std::string_view> lines) {
    std::string text = defaults;
    for (std::string_view line : lines) {
      // Only the first match is removed. A piece that occurs more than once in the default text
      // would need more of its surroundings to pick the right place.
      const std::size_t at = text.find(line);
      // Without this expectation, a piece that no longer matches would leave the key in place, and
      // the failure would then look like a fault of the loader. The condition on the next line
      // keeps erase from throwing std::out_of_range when nothing was found.
      EXPECT_NE(at, std::string::npos) << line;
      if (at != std::string::npos) text.erase(at, line.size());
    }
    return text;
  };

  // With nothing in either table, the failure names the first required key in reading order,
  // registration.neighbors_max_range. The keys after it are missing as well but are not mentioned.
  const platform::Result<Settings> empty = load_texts("", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            "Required variable 'neighbors_max_range' not found in any configuration.");

  // Here a single key is absent, from the middle of the reading order, so all keys read before it
  // must load before its absence is noticed.
  const platform::Result<Settings> no_gravity = load_texts(without({"gravity = 9.81"}), "");
  ASSERT_FALSE(no_gravity.ok());
  EXPECT_EQ(no_gravity.error().message(),
            "Required variable 'gravity' not found in any configuration.");

  // The user text chooses the model and says nothing about the offset, so neither table supplies
  // it. As with other keys, the message quotes the name without its block: imu_to_rear_axle, not
  // ackermann.imu_to_rear_axle.
  const platform::Result<Settings> no_offset =
      load_texts(without({"ackermann.imu_to_rear_axle = [0.0m, 0.0m, 0.0m]"}),
                 "wheel.kinematic_model = Ackermann");
  ASSERT_FALSE(no_offset.ok());
  EXPECT_EQ(no_offset.error().message(),
            "Required variable 'imu_to_rear_axle' not found in any configuration.");
  // Without Ackermann the offset is never needed.
  EXPECT_TRUE(load_texts(without({"ackermann.imu_to_rear_axle = [0.0m, 0.0m, 0.0m]"}), "").ok());

  ::setenv(kLogFilterVariable, "kept", 1);
  // Two of the optional keys, log_level and frame_id, are cut out here; the third,
  // wheel.covariance, is not in the default text to begin with. The value planted in the
  // environment just before must survive, as loading has no log level to write.
  const platform::Result<Settings> optional =
      load_texts(without({"log_level = Warn", "frame_id = \"\""}), "");
  ASSERT_TRUE(optional.ok()) << optional.error().message();
  // An absent frame_id gives an empty optional, the same result as the default table gives with
  // its frame_id line in place.
  EXPECT_FALSE(optional->output.base_link_frame_id.has_value());
  EXPECT_FALSE(optional->wheel.covariance.has_value());
  // EXPECT_STREQ also accepts the null pointer that getenv returns for an unset variable, so a
  // loader that removed the variable would give an ordinary test failure.
  EXPECT_STREQ(std::getenv(kLogFilterVariable), "kept");
}

// A key and the failure expected once its value has the wrong kind. The message comes about in one
// of two ways: built from `name` and `type_word`, or, when `type_word` is empty, taken whole from
// `message`. The second way is needed for horizontal_fov.degrees and parallelism.num_threads,
// whose failures do not follow the common wording.
struct OrderedKey {
  std::string key;        // full dotted key
  // This is the last part of the key, except for the reliability keys, where two parts are quoted:
  // lidar.qos.reliability gives 'qos.reliability'.
  std::string name;       // the name the message quotes
  std::string type_word;  // empty: the key's own message follows
  // Filled only when `type_word` is empty, so the other rows stop after three values.
  std::string message = {};
};

// Every key in reading order, each with a value of the wrong kind (flags get
// 1, every other key true) and the failure that value gives. Left out: the
// two keys read only under a condition (debug_fps, imu_to_rear_axle).
std::vector<OrderedKey> keys_in_reading_order() {
  // The order of these rows is itself what is tested, so a new key belongs where the loader reads
  // it, which need not be where the default text lists it. The namespaces follow one another as
  // registration, lidar, wheel, imu, output, preprocessing and parallelism. Inside a namespace
  // related keys may lie apart: output.imu_ahrs_filtered_topic is read between two of the message
  // qos keys. wheel.covariance has a row although it is optional, since a value that is present is
  // still checked.
  return {
      {"registration.neighbors_max_range", "neighbors_max_range", "float64"},
      {"registration.max_iter", "max_iter", "uint64"},
      {"registration.map.resolution", "resolution", "float64"},
      {"registration.map.capacity", "capacity", "uint64"},
      {"registration.map.distribution_update_sensitivity", "distribution_update_sensitivity",
       "float32"},
      {"lidar.topic", "topic", "string"},
      {"lidar.qos.reliability", "qos.reliability", "Qos"},
      {"lidar.vendor", "vendor", "LidarVendor"},
      {"lidar.covariance", "covariance", "float64"},
      {"lidar.as_sync", "as_sync", "bool"},
      {"wheel.topic", "topic", "string"},
      {"wheel.qos.reliability", "qos.reliability", "Qos"},
      {"wheel.covariance", "covariance", "float64"},
      {"wheel.kinematic_constraint_std", "kinematic_constraint_std", "float64"},
      {"wheel.kinematic_model", "kinematic_model", "string"},
      {"wheel.to_imu_transform.use_tf_tree", "use_tf_tree", "bool"},
      {"wheel.to_imu_transform.rotation", "rotation", "Matrix3"},
      {"imu.topic", "topic", "string"},
      {"imu.qos.reliability", "qos.reliability", "Qos"},
      {"imu.initial_setup", "initial_setup", "float64"},
      {"imu.from_lidar_transform.use_tf_tree", "use_tf_tree", "bool"},
      {"imu.from_lidar_transform.translation", "translation", "Vector3"},
      {"imu.from_lidar_transform.rotation", "rotation", "Matrix3"},
      {"imu.ahrs_filtering.method", "method", "MadgwickSetting"},
      {"imu.gravity", "gravity", "float64"},
      {"imu.covariance_gyroscope", "covariance_gyroscope", "float64"},
      {"imu.covariance_gyroscope_bias", "covariance_gyroscope_bias", "float64"},
      {"imu.covariance_acceleration", "covariance_acceleration", "float64"},
      {"imu.covariance_acceleration_bias", "covariance_acceleration_bias", "float64"},
      {"imu.calibration.gyroscope", "gyroscope", "bool"},
      {"imu.calibration.samples", "samples", "uint64"},
      {"imu.calibration.parameter_file", "parameter_file", "optional string"},
      {"output.terminal.ui", "ui", "bool"},
      {"output.terminal.debug", "debug", "bool"},
      {"output.terminal.warning_debounce", "warning_debounce", "float64"},
      {"output.terminal.log_level", "log_level", "string"},
      {"output.rerun.undistorted_static_world", "undistorted_static_world", "bool"},
      {"output.global_frame", "global_frame", "string"},
      {"output.logger_prefix", "logger_prefix", "string"},
      {"output.mapping.resolution", "resolution", "float32"},
      {"output.lio_odometry_msg_qos", "lio_odometry_msg_qos", "Qos"},
      {"output.imu_ahrs_filtered_topic", "imu_ahrs_filtered_topic", "string"},
      {"output.lio_path_msg_qos", "lio_path_msg_qos", "Qos"},
      {"output.imu_odometry_msg_qos", "imu_odometry_msg_qos", "Qos"},
      {"output.imu_path_msg_qos", "imu_path_msg_qos", "Qos"},
      {"output.imu_ahrs_filtered_msg_qos", "imu_ahrs_filtered_msg_qos", "Qos"},
      {"output.base_link.frame_id", "frame_id", "string"},
      {"output.base_link.from_lidar_transform.use_tf_tree", "use_tf_tree", "bool"},
      {"output.base_link.from_lidar_transform.translation", "translation", "Vector3"},
      {"output.base_link.from_lidar_transform.rotation", "rotation", "Matrix3"},
      {"preprocessing.initial_scan_accumulate", "initial_scan_accumulate", "uint64"},
      {"preprocessing.downsample.point_skip", "point_skip", "uint64"},
      {"preprocessing.downsample.backend", "backend", "PreprocessingBackend"},
      {"preprocessing.downsample.bypass_output_downsample", "bypass_output_downsample", "bool"},
      {"preprocessing.downsample.query_resolution_factor", "query_resolution_factor", "float64"},
      {"preprocessing.filter.bounding_box.x", "x", "range"},
      {"preprocessing.filter.bounding_box.y", "y", "range"},
      {"preprocessing.filter.bounding_box.z", "z", "range"},
      {"preprocessing.filter.bounding_box.invert", "invert", "bool"},
      {"preprocessing.filter.distance.range", "range", "range"},
      {"preprocessing.filter.distance.invert", "invert", "bool"},
      {"preprocessing.filter.horizontal_fov.degrees", "degrees", "",
       "Expected a range expression for field 'degrees'"},
      {"preprocessing.filter.horizontal_fov.enable", "enable", "bool"},
      {"preprocessing.filter.horizontal_fov.invert", "invert", "bool"},
      {"preprocessing.filter.horizontal_fov.forward", "forward", "Vector2"},
      {"preprocessing.filter.polygon_2d.coords", "coords", "Point2 list"},
      {"preprocessing.filter.polygon_2d.invert", "invert", "bool"},
      {"preprocessing.filter.polygon_2d.global_zero_frame", "global_zero_frame", "string"},
      {"preprocessing.filter.intensity.values", "values", "range"},
      {"preprocessing.filter.intensity.invert", "invert", "bool"},
      {"parallelism.num_threads", "num_threads", "",
       "parallelism.num_threads must be an integer or 'all'"},
      {"parallelism.cpu_only", "cpu_only", "bool"},
  };
}

// Catches a key read out of its place in the reading order (the first failure
// in that order is the one reported, wherever the file puts the keys) and a
// wrong type word in any key's mismatch message: with every key from the
// i-th on set wrongly, written in reverse order, loading fails at the i-th.
TEST(SettingsErrors, FirstFailureFollowsTheReadingOrder) {
  const std::vector<OrderedKey> keys = keys_in_reading_order();
  // In the first round each listed key is wrong and neighbors_max_range must be reported. In the
  // second that key is back at its default and max_iter must be reported, and so on until only
  // parallelism.cpu_only is wrong. A single round shows that one key is read before all those
  // after it; the rounds together fix the complete order.
  for (std::size_t first = 0; first < keys.size(); ++first) {
    std::string user_text;
    // The condition compares first and then decrements, so the body sees the indices from
    // keys.size() - 1 down to `first`, both included. A plain i >= first would not end for first =
    // 0, because an unsigned index cannot fall below zero.
    for (std::size_t i = keys.size(); i-- > first;) {
      // In the last round but one the text is "parallelism.cpu_only = 1" followed by
      // "parallelism.num_threads = true", and num_threads must be reported although it stands
      // second. The type word doubles as the mark of a flag: true would be a valid value for a
      // bool, so a row whose type word is "bool" needs the integer.
      user_text += keys[i].key + (keys[i].type_word == "bool" ? " = 1\n" : " = true\n");
    }
    const OrderedKey& expected = keys[first];
    // For lidar.topic this builds "Pattern mismatch for 'topic'. Expected pattern for type
    // `string`.", while num_threads takes its stored message unchanged.
    const std::string message = expected.type_word.empty()
                                    ? expected.message
                                    : "Pattern mismatch for '" + expected.name +
                                          "'. Expected pattern for type `" + expected.type_word +
                                          "`.";
    const platform::Result<Settings> loaded = load_user_text(user_text);
    // The full key is printed with both checks because the message can be ambiguous: lidar.topic,
    // wheel.topic and imu.topic all give the same one. A topic read too early is still caught a
    // round later, when the key that should fail has a different name.
    ASSERT_FALSE(loaded.ok()) << expected.key;
    EXPECT_EQ(loaded.error().message(), message) << expected.key;
  }
}

}  // namespace
}  // namespace tavrine_core
