/*
 * Pins the built-in configuration from two sides: the Settings obtained when the user adds
 * nothing, and the shape of the default text itself. The first test loads an empty user text,
 * compares the result field by field and then looks at the environment variable that loading sets.
 * The second compiles the default text with selvarin and checks its characters, its number of
 * names and the places its annotations mark. Changing a default, adding a key or moving a
 * recommendation therefore needs a matching change here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "settings_fixture.hpp"

namespace tavrine_core {
namespace {

// Catches a default text that does not compile, lacks a key, holds a wrong
// default, or a loader that stores a default in the wrong field or unit.
TEST(SettingsDefaults, EmptyUserTableGivesTheDefaultValues) {
  ::setenv(kLogFilterVariable, "unchanged", 1);
  const platform::Result<Settings> loaded = load_user_text("");
  // This has to be fatal, because the reference taken next needs a loaded value.
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const Settings& s = *loaded;
  const float inf = std::numeric_limits<float>::infinity();

  EXPECT_EQ(s.registration.neighbors_max_range, 5.0);
  EXPECT_EQ(s.registration.max_iter, 4u);
  EXPECT_EQ(s.registration.map_resolution, 0.5);
  EXPECT_EQ(s.registration.map_capacity, 131072u);
  EXPECT_EQ(s.registration.map_distribution_update_sensitivity, 10.0f);

  EXPECT_EQ(s.lidar.topic, "/ouster/points");
  EXPECT_EQ(s.lidar.qos_reliability, Qos::Reliable);
  EXPECT_EQ(s.lidar.covariance, 0.001);

  EXPECT_EQ(s.wheel.topic, "/odom_experimental");
  EXPECT_EQ(s.wheel.qos_reliability, Qos::Reliable);
  // This key has no default, so it must arrive as an empty optional and not as a variance of zero.
  EXPECT_FALSE(s.wheel.covariance.has_value());
  EXPECT_EQ(s.wheel.kinematic_constraint_std, 0.001);
  EXPECT_EQ(s.wheel.kinematic_model, KinematicModel{});

  EXPECT_EQ(s.imu.topic, "/ouster/imu");
  EXPECT_EQ(s.imu.qos_reliability, Qos::Reliable);
  EXPECT_EQ(s.imu.initial_setup, 0.1);
  // The largest absolute difference of the three components is tested. A bound of 1e-15 leaves
  // room for rounding but for no wrong digit among the six decimals.
  EXPECT_LT((s.imu.from_lidar_translation - Eigen::Vector3d(-0.006253, 0.011775, 0.028535))
                .cwiseAbs()
                .maxCoeff(),
            1e-15);
  EXPECT_EQ(s.imu.from_lidar_rotation, Eigen::Matrix3d::Identity());
  // The key holds a single number, which is spread over the three axes: 0.1 becomes (0.1, 0.1,
  // 0.1).
  EXPECT_EQ(s.imu.covariance_gyroscope, Eigen::Vector3d::Constant(0.1));
  EXPECT_EQ(s.imu.covariance_gyroscope_bias, Eigen::Vector3d::Constant(0.0001));
  EXPECT_EQ(s.imu.covariance_acceleration, Eigen::Vector3d::Constant(0.1));
  EXPECT_EQ(s.imu.covariance_acceleration_bias, Eigen::Vector3d::Constant(0.0001));

  EXPECT_TRUE(s.output.terminal_ui);
  EXPECT_EQ(s.output.terminal_debug_fps, 0u);  // debug is off, so not the default 1
  EXPECT_EQ(s.output.logger_prefix, "tavrine");
  // The f suffix matters: 0.2f widened to double differs from 0.2, so a single-precision field
  // would not equal the double literal.
  EXPECT_EQ(s.output.mapping_resolution, 0.2f);
  EXPECT_FALSE(s.output.rerun_undistorted_static_world);
  EXPECT_EQ(s.output.lio_odometry_msg_qos, Qos::Reliable);
  EXPECT_EQ(s.output.lio_path_msg_qos, Qos::SystemDefault);
  EXPECT_EQ(s.output.imu_odometry_msg_qos, Qos::SystemDefault);
  EXPECT_EQ(s.output.imu_path_msg_qos, Qos::SystemDefault);
  EXPECT_EQ(s.output.imu_ahrs_filtered_msg_qos, Qos::Reliable);
  EXPECT_EQ(s.output.imu_ahrs_filtered_topic, "imu/filtered");
  EXPECT_FALSE(s.output.base_link_frame_id.has_value());
  EXPECT_FALSE(s.output.base_link_use_tf_tree);
  EXPECT_EQ(s.output.base_link_from_lidar_rotation.coeffs(),
            Eigen::Quaterniond::Identity().coeffs());
  EXPECT_EQ(s.output.base_link_from_lidar_translation, Eigen::Vector3d::Zero());

  EXPECT_EQ(s.parallelism.num_threads, 3u);
  EXPECT_FALSE(s.parallelism.cpu_only);

  // These fields are gathered from several namespaces: gravity comes from imu, global_frame and
  // warning_debounce from output, vendor and as_sync from lidar. The place of a field in Settings
  // does not tell where its key is.
  const PreprocessingSettings& p = s.preprocessing;
  EXPECT_FALSE(p.wheel_covariance.has_value());
  EXPECT_EQ(p.global_zero_frame, "");
  EXPECT_EQ(p.global_frame, "lio_init");
  EXPECT_FALSE(p.calibration_parameter_file.has_value());
  EXPECT_EQ(p.calibration_samples, 100u);
  EXPECT_TRUE(p.calibration_gyroscope);
  EXPECT_EQ(p.gravity, 9.81);
  EXPECT_EQ(p.ahrs_method, MadgwickSetting::FilterAccelerationAndCreateOrientation);
  EXPECT_EQ(p.point_skip, 1u);
  // No key holds this value: it is the map resolution times query_resolution_factor, so 0.25 with
  // a resolution of 0.5 means a default factor of 0.5.
  EXPECT_EQ(p.leaf_size, 0.25f);
  EXPECT_TRUE(p.bypass_output_downsample);
  EXPECT_EQ(p.backend, PreprocessingBackend::Cpu);
  EXPECT_EQ(p.initial_scan_accumulate, 3u);
  EXPECT_EQ(p.wheel_to_imu_rotation, Eigen::Matrix3d::Identity());
  EXPECT_EQ(p.warning_debounce, 1.0);
  EXPECT_FALSE(p.imu_from_lidar_use_tf_tree);
  EXPECT_FALSE(p.wheel_to_imu_use_tf_tree);
  EXPECT_FALSE(p.as_sync);
  EXPECT_EQ(p.vendor, LidarVendor::NoTimestamp);

  const FilterConfig& f = p.filter;
  EXPECT_FALSE(f.polygon.has_value());
  EXPECT_EQ(f.fov_forward, Eigen::Vector2f(1.0f, 0.0f));
  // A side without a limit is stored as an infinity of the matching sign, on each of the three
  // axes.
  EXPECT_EQ(f.box_min, Eigen::Vector3f::Constant(-inf));
  EXPECT_EQ(f.box_max, Eigen::Vector3f::Constant(inf));
  EXPECT_EQ(f.distance_min, 4.0f);
  EXPECT_EQ(f.distance_max, inf);
  // Eigen keeps quaternion coefficients in the order x, y, z, w, so the identity ends with the 1.
  EXPECT_EQ(f.sensor_rotation.coeffs(), Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_EQ(f.sensor_translation, Eigen::Vector3f::Zero());
  // The limits are held in radians: minus and plus pi, or -180 and 180 degrees, rounded to single
  // precision.
  EXPECT_EQ(f.fov_from, -3.1415927f);
  EXPECT_EQ(f.fov_to, 3.1415927f);
  EXPECT_EQ(f.intensity_min, -inf);
  EXPECT_EQ(f.intensity_max, inf);
  EXPECT_FALSE(f.box_invert || f.distance_invert || f.fov_enable || f.polygon_invert ||
               f.fov_invert || f.intensity_invert);

  // Loading replaces the text planted at the start with the default log_level. The variable
  // belongs to the whole process, so the change outlasts this test.
  EXPECT_STREQ(std::getenv(kLogFilterVariable), "Warn");
}

// Catches a default text whose shape drifts: 74 keys (all but
// wheel.covariance) in seven namespaces, 17 recommended places, ASCII, ending
// with a line break.
TEST(SettingsDefaults, DefaultTextShape) {
  const std::string_view text = default_configuration_text();
  // Calling back() on an empty view is undefined, so emptiness ends the test first.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Where char is signed, a byte from 0x80 upwards is negative and would pass the comparison
  // without the cast.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  auto table = selvarin::compile_code(text);
  ASSERT_TRUE(table.ok()) << table.error().message();
  const auto [defined, used] = table->scope.defined_and_used_names();
  EXPECT_EQ(defined.size(), 73u);  // every key but wheel.covariance
  // With a single annotation name allowed, a misspelt one would show up as a second entry.
  EXPECT_EQ(table->annotations.size(), 1u);
  ASSERT_EQ(table->annotations.count("recommended"), 1u);
  EXPECT_EQ(table->annotations.at("recommended").size(), 17u);
  // Each recommendation sits just before its key or block: the first word of
  // the line it starts on.
  std::vector<std::string_view> lines;
  // Splits the text into lines without their breaks, relying on the final line break checked
  // above.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> marked;
  // Each place is a pair of line numbers counted from zero; only the first is needed to find the
  // marked key.
  for (const auto& [first, last] : table->annotations.at("recommended")) {
    ASSERT_LT(first, lines.size());
    std::string_view line = lines[first];
    // On a blank line find_first_not_of gives npos, and removing more than the size is undefined.
    // The cap leaves an empty word instead.
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    marked.emplace_back(line.substr(0, line.find(' ')));
  }
  std::vector<std::string> expected = {"resolution",
                                       "capacity",
                                       "bypass_output_downsample",
                                       "point_skip",
                                       "topic",
                                       "vendor",
                                       "qos.reliability",
                                       "topic",
                                       "qos.reliability",
                                       "from_lidar_transform",
                                       "kinematic_model",
                                       "ackermann.imu_to_rear_axle",
                                       "ui",
                                       "log_level",
                                       "global_frame",
                                       "base_link",
                                       "num_threads"};
  // Both lists are sorted, so the order of the annotations does not matter but repeats do: topic
  // and qos.reliability must each occur twice.
  std::sort(marked.begin(), marked.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(marked, expected);
  table->scope.set_root(false);
}

}  // namespace
}  // namespace tavrine_core
