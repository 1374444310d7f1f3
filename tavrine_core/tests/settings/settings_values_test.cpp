/*
 * Loads configuration texts and checks, key by key, which Settings fields they end up in, in which
 * unit, and with which side effects. Most tests lay a short user text over the embedded defaults
 * with load_user_text, while the test of the full user file goes through load_texts with an empty
 * default text. Two things outlive a single load: the environment variable named by
 * kLogFilterVariable, which the default sink writes, and the process-wide log sink, which
 * never_used_warnings swaps in and out. Tests that look at the variable therefore set it to a
 * known value first, and their later checks build on what earlier loads left there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "settings_fixture.hpp"

namespace tavrine_core {
namespace {

// An open end of a box, distance or intensity range becomes this value. The exceptions are the
// lower distance bound, which opens to 0, and the field of view, which opens to plus or minus pi.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Pi / 180 in single precision. The expected angles are float products compared exactly, so a
// loader that multiplied in double and rounded afterwards could differ in the last bit and fail.
constexpr float kRadiansPerDegree = 0.017453292f;

// A text laid over the embedded defaults, and the check to run once it has loaded.
struct ValueCase {
  std::string user_text;
  // Returns void because gtest's ASSERT macros need that. A failed ASSERT inside a check leaves
  // only that check, and the loop goes on with the next case.
  std::function<void(const Settings&)> check;
};

// Catches user values converted into the wrong unit, bound or field, and
// optional values stored where they should be unset. Each user text loads,
// and the check looks at the fields it sets.
TEST(SettingsValues, UserValuesAreConvertedAndStored) {
  const std::vector<ValueCase> cases = {
      // A sibling in the user's block does not replace the default block.
      {"registration.map.capacity = 7",
       [](const Settings& s) {
         // Only the capacity comes from the user. The 0.5 and 10 below are defaults, found key by
         // key although the user's text opens a registration.map block of its own.
         EXPECT_EQ(s.registration.map_capacity, 7u);
         EXPECT_EQ(s.registration.map_resolution, 0.5);
         EXPECT_EQ(s.registration.map_distribution_update_sensitivity, 10.0f);
       }},
      {"registration {\n map {\n resolution = 2m\n }\n}\npreprocessing.downsample."
       "query_resolution_factor = 0.1",
       [](const Settings& s) {
         EXPECT_EQ(s.registration.map_capacity, 131072u);
         // The leaf size is derived: map resolution times query factor, multiplied in double and
         // then narrowed, here 2.0 * 0.1 = 0.2. The expected value is built the same way so that
         // exact equality holds.
         EXPECT_EQ(s.preprocessing.leaf_size, static_cast<float>(2.0 * 0.1));
       }},
      // Sizes near both ends of the single-precision range are kept.
      {"registration.map.resolution = 1" + std::string(38, '0') + "m",
       [](const Settings& s) {
         // A 1 with 38 zeros is 1e38, below the float maximum of about 3.4e38. With the default
         // factor of 0.5 the leaf size is 0.5e38.
         EXPECT_EQ(s.registration.map_resolution, 1e38);
         EXPECT_EQ(s.preprocessing.leaf_size, static_cast<float>(0.5e38));
       }},
      {"preprocessing.downsample.query_resolution_factor = 0." + std::string(36, '0') + "1",
       [](const Settings& s) {
         // 36 zeros after the point and then a 1 make 1e-37. Times the default resolution of 0.5
         // that is 5e-38, still above the smallest normal float of about 1.2e-38, so no precision
         // is lost to a subnormal.
         EXPECT_EQ(s.preprocessing.leaf_size, static_cast<float>(0.5e-37));
       }},
      {"preprocessing.filter.bounding_box.x = 1m..",
       [](const Settings& s) {
         EXPECT_EQ(s.preprocessing.filter.box_min.x(), 1.0f);
         // The open upper end turns into infinity, and the y axis, which the user did not name,
         // stays unbounded below.
         EXPECT_EQ(s.preprocessing.filter.box_max.x(), kInf);
         EXPECT_EQ(s.preprocessing.filter.box_min.y(), -kInf);
       }},
      {"preprocessing.filter.bounding_box.z = -50cm..2m",
       [](const Settings& s) {
         // Each end carries its own unit and both are stored in metres: -50cm becomes -0.5 and 2m
         // becomes 2.
         EXPECT_EQ(s.preprocessing.filter.box_min.z(), -0.5f);
         EXPECT_EQ(s.preprocessing.filter.box_max.z(), 2.0f);
       }},
      {"preprocessing.filter.distance.range = ..",
       [](const Settings& s) {
         // The open lower end is 0 here, not minus infinity as for the box, since a distance
         // cannot be negative.
         EXPECT_EQ(s.preprocessing.filter.distance_min, 0.0f);
         EXPECT_EQ(s.preprocessing.filter.distance_max, kInf);
       }},
      {"preprocessing.filter.distance.range = ..30m",
       [](const Settings& s) {
         EXPECT_EQ(s.preprocessing.filter.distance_min, 0.0f);
         EXPECT_EQ(s.preprocessing.filter.distance_max, 30.0f);
       }},
      {"preprocessing.filter.horizontal_fov.degrees = 10..",
       [](const Settings& s) {
         EXPECT_EQ(s.preprocessing.filter.fov_from, 10.0f * kRadiansPerDegree);
         // The open upper end is pi, the float nearest to 180 degrees in radians, not infinity.
         EXPECT_EQ(s.preprocessing.filter.fov_to, 3.1415927f);
       }},
      {"preprocessing.filter.horizontal_fov.degrees = ..42.5",
       [](const Settings& s) {
         EXPECT_EQ(s.preprocessing.filter.fov_from, -3.1415927f);  // -180 degrees exactly
         EXPECT_EQ(s.preprocessing.filter.fov_to, 42.5f * kRadiansPerDegree);
       }},
      {"preprocessing.filter.horizontal_fov.degrees = 150..-150",
       [](const Settings& s) {
         // A start above the end is accepted and neither swapped nor clamped: about 2.618 and
         // -2.618 rad are stored in the order written.
         EXPECT_EQ(s.preprocessing.filter.fov_from, 150.0f * kRadiansPerDegree);
         EXPECT_EQ(s.preprocessing.filter.fov_to, -150.0f * kRadiansPerDegree);
       }},
      {"preprocessing.filter.intensity.values = 0.2..0.5",
       [](const Settings& s) {
         EXPECT_EQ(s.preprocessing.filter.intensity_min, 0.2f);
         EXPECT_EQ(s.preprocessing.filter.intensity_max, 0.5f);
       }},
      {"preprocessing.filter.intensity.values = 0.2..",
       [](const Settings& s) { EXPECT_EQ(s.preprocessing.filter.intensity_max, kInf); }},
      {"preprocessing.filter.polygon_2d.coords = [[0m, 0m], [10m, 0m, 5m], [0cm, 1000cm]]",
       [](const Settings& s) {
         // Must stop the check when the polygon is unset, because the comparison below
         // dereferences the optional.
         ASSERT_TRUE(s.preprocessing.filter.polygon.has_value());
         // The second point has a third item, 5m, which is dropped, and 1000cm in the third point
         // becomes 10. Points keep the order of the text.
         const std::vector<Eigen::Vector2f> expected = {{0.0f, 0.0f}, {10.0f, 0.0f}, {0.0f, 10.0f}};
         EXPECT_EQ(*s.preprocessing.filter.polygon, expected);
       }},
      {"preprocessing.filter.horizontal_fov.forward = [0.0, -1.0, 7.0]",
       [](const Settings& s) {
         // Only the first two items are used; the 7.0 is ignored without an error.
         EXPECT_EQ(s.preprocessing.filter.fov_forward, Eigen::Vector2f(0.0f, -1.0f));
       }},
      {"imu.from_lidar_transform.translation = [1m, 2m, 3m, 4m]",
       [](const Settings& s) {
         // A fourth item is likewise accepted and ignored.
         EXPECT_EQ(s.imu.from_lidar_translation, Eigen::Vector3d(1.0, 2.0, 3.0));
       }},
      // Rows of the text are rows of the matrix; stored as written.
      {"imu.from_lidar_transform.rotation = [[0.0, 2.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]",
       [](const Settings& s) {
         Eigen::Matrix3d expected;
         // Eigen's comma initializer fills row by row, matching the text. The 2.0 makes this
         // matrix no rotation at all, which shows that it is neither normalized nor refused,
         // unlike the base_link rotation, which is stored as a quaternion.
         expected << 0.0, 2.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0;
         EXPECT_EQ(s.imu.from_lidar_rotation, expected);
       }},
      // A half-turn (upside-down mounting) is kept, not turned into the identity.
      {"output.base_link.from_lidar_transform.rotation = [[1.0, 0.0, 0.0], [0.0, -1.0, 0.0], "
       "[0.0, 0.0, -1.0]]",
       [](const Settings& s) {
         // Compared as matrices because q and -q stand for the same rotation. The matrix diag(1,
         // -1, -1) has trace -1, so the quaternion's w is 0, and a conversion that divides by w
         // would break down on it.
         const Eigen::Matrix3d R = s.output.base_link_from_lidar_rotation.toRotationMatrix();
         EXPECT_LT((R - Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal().toDenseMatrix()).norm(),
                   1e-15);
       }},
      // A slightly scaled rotation about z becomes the rotation itself.
      {"output.base_link.from_lidar_transform.rotation = [[0.0, -1.01, 0.0], [1.01, 0.0, 0.0], "
       "[0.0, 0.0, 1.0]]",
       [](const Settings& s) {
         const Eigen::Quaterniond q = s.output.base_link_from_lidar_rotation;
         // The norm is checked first, since the angular distance below only means an angle for
         // unit quaternions. The 1.01 entries must leave no trace in either.
         EXPECT_NEAR(q.norm(), 1.0, 1e-15);
         // Takes the sign of the quaternion out of the comparison. The tolerance allows for
         // rounding in the conversion from the matrix.
         EXPECT_LT(q.angularDistance(
                       Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitZ()))),
                   1e-12);
       }},
      {"imu.calibration.parameter_file = \"\"\noutput.base_link.frame_id = \"\"",
       [](const Settings& s) {
         EXPECT_FALSE(s.preprocessing.calibration_parameter_file.has_value());
         EXPECT_FALSE(s.output.base_link_frame_id.has_value());
       }},
      {"imu.calibration.parameter_file = ./calib/imu.txt\noutput.base_link.frame_id = base_link",
       [](const Settings& s) {
         // Comparing an optional with a plain text also fails when the optional is unset, so no
         // separate check is needed. The key sits under imu, but the field lives in the
         // preprocessing settings.
         EXPECT_EQ(s.preprocessing.calibration_parameter_file, "./calib/imu.txt");
         EXPECT_EQ(s.output.base_link_frame_id, "base_link");
       }},
      {"lidar.topic = /points\nimu.qos.reliability = besteffort",
       [](const Settings& s) {
         EXPECT_EQ(s.lidar.topic, "/points");
         // Written in lower case in the text: the names of choices match regardless of case, as
         // the OUSTER and ackermann cases also show.
         EXPECT_EQ(s.imu.qos_reliability, Qos::BestEffort);
       }},
      {"parallelism.num_threads = ALL",
       [](const Settings& s) { EXPECT_EQ(s.parallelism.num_threads, 0u); }},
      {"parallelism.num_threads = 16",
       [](const Settings& s) { EXPECT_EQ(s.parallelism.num_threads, 16u); }},
      {"output.terminal.debug = true\noutput.terminal.debug_fps = 4294967295",
       [](const Settings& s) { EXPECT_EQ(s.output.terminal_debug_fps, 4294967295u); }},
      {"output.terminal.debug = true",
       [](const Settings& s) { EXPECT_EQ(s.output.terminal_debug_fps, 1u); }},
      // With debug off, a debug_fps of the wrong kind is never read.
      {"output.terminal.debug_fps = wrong",
       [](const Settings& s) { EXPECT_EQ(s.output.terminal_debug_fps, 0u); }},
      {"wheel.covariance = 0.25",
       [](const Settings& s) {
         // One key feeds two fields, and both copies must agree.
         EXPECT_EQ(s.wheel.covariance, 0.25);
         EXPECT_EQ(s.preprocessing.wheel_covariance, 0.25);
       }},
      {"wheel.kinematic_model = Ackermann\nwheel.ackermann.imu_to_rear_axle = [1m, -20cm, 3m, 4m]",
       [](const Settings& s) {
         EXPECT_EQ(s.wheel.kinematic_model.tag, KinematicModel::Tag::Ackermann);
         // -20cm becomes -0.2, and the fourth item is dropped as in the other vectors.
         EXPECT_EQ(s.wheel.kinematic_model.imu_to_rear_axle, Eigen::Vector3d(1.0, -0.2, 3.0));
       }},
      // The default offset serves the Ackermann model when the user gives none.
      {"wheel.kinematic_model = ackermann",
       [](const Settings& s) {
         EXPECT_EQ(s.wheel.kinematic_model.tag, KinematicModel::Tag::Ackermann);
         EXPECT_EQ(s.wheel.kinematic_model.imu_to_rear_axle, Eigen::Vector3d::Zero());
       }},
      // A malformed offset is not read for other models.
      {"wheel.kinematic_model = Wheeled2D\nwheel.ackermann.imu_to_rear_axle = 5",
       [](const Settings& s) {
         // The text's name Wheeled2D selects the Differential tag. An offset of 5 is not an array,
         // so the load succeeding at all shows that it was skipped.
         EXPECT_EQ(s.wheel.kinematic_model.tag, KinematicModel::Tag::Differential);
       }},
      {"lidar.vendor = OUSTER\nimu.ahrs_filtering.method = Disable\nimu.gravity = 9.80665",
       [](const Settings& s) {
         // These three keys come from the lidar and imu blocks but are stored with the
         // preprocessing settings.
         EXPECT_EQ(s.preprocessing.vendor, LidarVendor::Ouster);
         EXPECT_EQ(s.preprocessing.ahrs_method, MadgwickSetting::Disable);
         EXPECT_EQ(s.preprocessing.gravity, 9.80665);
       }},
      {"imu.covariance_gyroscope = 0.0\noutput.terminal.warning_debounce = 250ms",
       [](const Settings& s) {
         // A single number is spread over all three axes, and zero is a permitted covariance.
         EXPECT_EQ(s.imu.covariance_gyroscope, Eigen::Vector3d::Zero());
         // Durations are stored in seconds: 250ms becomes 0.25.
         EXPECT_EQ(s.preprocessing.warning_debounce, 0.25);
       }},
  };
  for (const ValueCase& c : cases) {
    // Names the case in every failure below, as a failing line inside a shared table would not
    // show which text was loaded.
    SCOPED_TRACE(c.user_text);
    const platform::Result<Settings> loaded = load_user_text(c.user_text);
    // Ends the whole test on a failed load, since there are no settings to hand to the check.
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    c.check(*loaded);
  }
}

// Catches a log-filter write that comes too late, too early, is undone by a
// later failure, or changes the text.
TEST(SettingsValues, LogFilterIsWrittenWhenItsKeyIsReached) {
  ::setenv(kLogFilterVariable, "before", 1);
  // The imu block is read before output, so the refused gravity ends the load before the log level
  // is reached and the variable keeps its old value.
  ASSERT_FALSE(load_user_text("output.terminal.log_level = Debug\nimu.gravity = 9").ok());
  EXPECT_STREQ(std::getenv(kLogFilterVariable), "before");

  // The preprocessing block is read after output, so the variable has been written by the time
  // this load fails. The write is not rolled back.
  ASSERT_FALSE(load_user_text(
                   "output.terminal.log_level = Debug\npreprocessing.initial_scan_accumulate = -1")
                   .ok());
  EXPECT_STREQ(std::getenv(kLogFilterVariable), "Debug");

  // Quotes let the value contain commas and equals signs, which must arrive unchanged. The new
  // value replaces the "Debug" left by the load before.
  ASSERT_TRUE(load_user_text("output.terminal.log_level = \"selvarin=info,warn\"").ok());
  EXPECT_STREQ(std::getenv(kLogFilterVariable), "selvarin=info,warn");

  // A NUL byte cannot be placed in the environment; the text is refused
  // rather than cut short.
  using namespace std::string_literals;
  // The s suffix keeps the whole literal including the NUL. Without it the text would end at the
  // NUL, and the loader would be given an unclosed quote instead.
  const platform::Result<Settings> with_nul =
      load_user_text("output.terminal.log_level = \"warn\0debug\""s);
  ASSERT_FALSE(with_nul.ok());
  EXPECT_EQ(with_nul.error().message(), "Expected a log level without NUL bytes for 'log_level'");
  // Still the value from the load before, so the refusal comes ahead of any write.
  EXPECT_STREQ(std::getenv(kLogFilterVariable), "selvarin=info,warn");

  const platform::Result<Settings> wrong_kind = load_user_text("output.terminal.log_level = 3");
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_EQ(wrong_kind.error().message(),
            "Pattern mismatch for 'log_level'. Expected pattern for type `string`.");
}

// Catches a sink that the loader bypasses (writing the environment itself),
// calls at another point of the reading than the default write (before a
// failure that comes earlier, or not before one that comes later), hands a
// text with a NUL byte or changed, or whose error does not end the load as
// the first failure.
TEST(SettingsValues, LogFilterSinkTakesTheTextInPlaceOfTheEnvironment) {
  using namespace std::string_literals;
  // Lists in `handed` the texts the sink should receive, in order; an empty list means it is not
  // called. `error` is a part of the expected message, not all of it.
  struct Case {
    std::string user_text;
    std::vector<std::string> handed;
    const char* error;  // nullptr: the load succeeds
  };
  // The first case gives no log level, so the sink receives the one from the default text.
  const Case cases[] = {
      {"", {"Warn"}, nullptr},
      {"output.terminal.log_level = \"selvarin=info,warn\"", {"selvarin=info,warn"}, nullptr},
      // imu is read before output: the failure comes first.
      {"output.terminal.log_level = Debug\nimu.gravity = 0.0", {}, "above zero for 'gravity'"},
      // preprocessing is read after output: the text is handed before it fails.
      {"output.terminal.log_level = Debug\npreprocessing.initial_scan_accumulate = -1",
       {"Debug"},
       "initial_scan_accumulate"},
      {"output.terminal.log_level = \"warn\0debug\""s,
       {},
       "Expected a log level without NUL bytes for 'log_level'"},
  };
  ::setenv(kLogFilterVariable, "before", 1);
  for (const Case& c : cases) {
    // Fresh for each case, so that a call during one load cannot satisfy the next.
    std::vector<std::string> handed;
    const platform::Result<Settings> loaded =
        load_user_text(c.user_text, [&](const std::string& text) {
          // Copies the text and reports success, which lets the load go on to later keys.
          handed.push_back(text);
          return platform::Status();
        });
    EXPECT_EQ(loaded.ok(), c.error == nullptr) << c.user_text;
    // Guards both sides: error() is only asked of a failed load, and find must not be given a null
    // pointer.
    if (!loaded.ok() && c.error != nullptr) {
      EXPECT_NE(loaded.error().message().find(c.error), std::string::npos)
          << loaded.error().message();
    }
    EXPECT_EQ(handed, c.handed) << c.user_text;
    // The variable is set once before the loop, so a write by any earlier case would show here
    // too.
    EXPECT_STREQ(std::getenv(kLogFilterVariable), "before") << c.user_text;
  }

  // The sink's error is the load's error, ahead of a later key that fails.
  const platform::Result<Settings> refused =
      load_user_text("preprocessing.initial_scan_accumulate = -1",
                     [](const std::string&) { return platform::Error("no room"); });
  // The user gives no log level, so the sink is called with the default one. It fails before the
  // bad initial_scan_accumulate is read, which is why its error wins.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "no room");
}

// Records the warnings that releasing the user's table writes.
std::vector<std::string> never_used_warnings(
    std::string_view user_text, std::string_view default_text = default_configuration_text()) {
  // Filled by the sink below through a reference. The load itself uses the default log filter
  // sink, so calling this helper may also change the environment variable.
  std::vector<std::string> records;
  platform::log::install_for_testing(
      "warn", [&records](platform::log::Level, std::string_view target, std::string_view message) {
        // Only the variable's line matters here, not how the record is laid out.
        if (target != "selvarin") return;
        while (!message.empty() && message.front() == '\n') message.remove_prefix(1);
        // Copies the message, since the view need not outlive the call.
        records.emplace_back(message);
      });
  (void)load_texts(default_text, user_text);
  // Must run before `records` leaves this function, as the recording sink refers to it. It must
  // also follow the load, whose tables are released by the end of the statement above.
  platform::log::install_for_testing("off");
  return records;
}

// Catches keys that loading forgets to mark used (debug_fps with debug off,
// the Ackermann offset of another model), keys marked after a failure, and a
// default table that reports its own names.
TEST(SettingsValues, UserTableReportsOnlyNamesNeverRead) {
  // The defaults hold many names the user did not set, yet nothing may be reported.
  EXPECT_EQ(never_used_warnings(""), std::vector<std::string>{});
  // 1.5 and the one-item offset would be malformed if read. Neither is read here, but both count
  // as used, so only the misspelt name is reported.
  EXPECT_EQ(never_used_warnings("output.terminal.debug_fps = 1.5\n"
                                "wheel.ackermann.imu_to_rear_axle = [1m]\n"
                                "lidar.typo = 1"),
            std::vector<std::string>{"Variable 'lidar.typo' was never used."});
  // After a failure, the keys read later count as never used.
  EXPECT_EQ(never_used_warnings("registration.max_iter = -1\nparallelism.num_threads = 2"),
            std::vector<std::string>{"Variable 'parallelism.num_threads' was never used."});
}

// Every key set away from its default, with nothing to fall back on.
constexpr std::string_view kFullUserFile = R"(
registration {
    neighbors_max_range = 6m
    max_iter = 7
    map {
        resolution = 2m
        capacity = 1000
        distribution_update_sensitivity = 2.5
    }
}
lidar {
    topic = "/l"
    qos.reliability = BestEffort
    vendor = Hesai
    covariance = 0.25
    as_sync = true
}
wheel {
    topic = "/w"
    qos.reliability = SystemDefault
    covariance = 0.5
    kinematic_constraint_std = 0.125
    kinematic_model = Ackermann
    ackermann.imu_to_rear_axle = [1m, 2m, 3m]
    to_imu_transform {
        use_tf_tree = true
        rotation = [[0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 2.0]]
    }
}
imu {
    topic = "/i"
    qos.reliability = SystemDefault
    initial_setup = 2s
    from_lidar_transform {
        use_tf_tree = true
        translation = [4m, 5m, 6m]
        rotation = [[3.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    }
    ahrs_filtering.method = CreateOrientationOnly
    gravity = 9.5
    covariance_gyroscope = 1.5
    covariance_gyroscope_bias = 2.5
    covariance_acceleration = 3.5
    covariance_acceleration_bias = 4.5
    calibration {
        gyroscope = false
        samples = 50
        parameter_file = "c.txt"
    }
}
output {
    terminal {
        ui = false
        debug = true
        debug_fps = 30
        warning_debounce = 3s
        log_level = Info
    }
    rerun.undistorted_static_world = true
    global_frame = "g"
    logger_prefix = "p"
    mapping.resolution = 4m
    lio_odometry_msg_qos = BestEffort
    imu_ahrs_filtered_topic = "t"
    lio_path_msg_qos = Reliable
    imu_odometry_msg_qos = BestEffort
    imu_path_msg_qos = Reliable
    imu_ahrs_filtered_msg_qos = SystemDefault
    base_link {
        frame_id = "b"
        from_lidar_transform {
            use_tf_tree = true
            translation = [7m, 8m, 9m]
            rotation = [[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]
        }
    }
}
preprocessing {
    initial_scan_accumulate = 5
    downsample {
        point_skip = 2
        backend = Backend
        bypass_output_downsample = false
        query_resolution_factor = 0.25
    }
    filter {
        bounding_box {
            x = -1m..1m
            y = -2m..2m
            z = -3m..3m
            invert = true
        }
        distance {
            range = 1m..9m
            invert = true
        }
        horizontal_fov {
            degrees = -90..90
            enable = true
            invert = true
            forward = [0.0, 1.0]
        }
        polygon_2d {
            coords = [[0m, 0m], [1m, 0m], [0m, 1m]]
            invert = true
            global_zero_frame = "z"
        }
        intensity {
            values = 0.125..0.75
            invert = true
        }
    }
}
parallelism {
    num_threads = 8
    cpu_only = true
}
)";

// Catches a key that the loader reads under another name than users write
// (even when the default text carries the same misspelling), a value stored
// in the wrong field, and a key taken from the default table although the
// user's file sets it: loaded against an empty default table, every field
// takes the user's value and no name goes unread.
TEST(SettingsValues, EveryKeyIsReadFromTheUsersFile) {
  ::setenv(kLogFilterVariable, "before", 1);
  const platform::Result<Settings> loaded = load_texts("", kFullUserFile);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const Settings& s = *loaded;
  // The log level has no field to check in Settings; it leaves the loader through the default
  // sink.
  EXPECT_STREQ(std::getenv(kLogFilterVariable), "Info");

  EXPECT_EQ(s.registration.neighbors_max_range, 6.0);
  EXPECT_EQ(s.registration.max_iter, 7u);
  EXPECT_EQ(s.registration.map_resolution, 2.0);
  EXPECT_EQ(s.registration.map_capacity, 1000u);
  EXPECT_EQ(s.registration.map_distribution_update_sensitivity, 2.5f);

  // The vendor and as_sync keys of this block are stored with the preprocessing settings and
  // checked there.
  EXPECT_EQ(s.lidar.topic, "/l");
  EXPECT_EQ(s.lidar.qos_reliability, Qos::BestEffort);
  EXPECT_EQ(s.lidar.covariance, 0.25);

  EXPECT_EQ(s.wheel.topic, "/w");
  EXPECT_EQ(s.wheel.qos_reliability, Qos::SystemDefault);
  EXPECT_EQ(s.wheel.covariance, 0.5);
  EXPECT_EQ(s.wheel.kinematic_constraint_std, 0.125);
  EXPECT_EQ(s.wheel.kinematic_model.tag, KinematicModel::Tag::Ackermann);
  EXPECT_EQ(s.wheel.kinematic_model.imu_to_rear_axle, Eigen::Vector3d(1.0, 2.0, 3.0));

  EXPECT_EQ(s.imu.topic, "/i");
  EXPECT_EQ(s.imu.qos_reliability, Qos::SystemDefault);
  // 2s is stored as seconds.
  EXPECT_EQ(s.imu.initial_setup, 2.0);
  EXPECT_EQ(s.imu.from_lidar_translation, Eigen::Vector3d(4.0, 5.0, 6.0));
  // A diagonal of 3, 1, 1 is not a rotation and must come back unscaled. The dense copy gives both
  // sides of the comparison the same matrix type.
  EXPECT_EQ(s.imu.from_lidar_rotation, Eigen::Vector3d(3.0, 1.0, 1.0).asDiagonal().toDenseMatrix());
  // The four covariances differ from each other, so a value stored in its neighbour's field fails.
  EXPECT_EQ(s.imu.covariance_gyroscope, Eigen::Vector3d::Constant(1.5));
  EXPECT_EQ(s.imu.covariance_gyroscope_bias, Eigen::Vector3d::Constant(2.5));
  EXPECT_EQ(s.imu.covariance_acceleration, Eigen::Vector3d::Constant(3.5));
  EXPECT_EQ(s.imu.covariance_acceleration_bias, Eigen::Vector3d::Constant(4.5));

  const OutputSettings& out = s.output;
  EXPECT_FALSE(out.terminal_ui);
  // Takes the user's 30 only because debug is true in this text; with debug off the field would be
  // 0.
  EXPECT_EQ(out.terminal_debug_fps, 30u);
  EXPECT_TRUE(out.rerun_undistorted_static_world);
  EXPECT_EQ(out.logger_prefix, "p");
  // Differs from the registration map's 2m, so the two resolutions cannot be mistaken for each
  // other.
  EXPECT_EQ(out.mapping_resolution, 4.0f);
  EXPECT_EQ(out.lio_odometry_msg_qos, Qos::BestEffort);
  EXPECT_EQ(out.imu_ahrs_filtered_topic, "t");
  EXPECT_EQ(out.lio_path_msg_qos, Qos::Reliable);
  EXPECT_EQ(out.imu_odometry_msg_qos, Qos::BestEffort);
  EXPECT_EQ(out.imu_path_msg_qos, Qos::Reliable);
  EXPECT_EQ(out.imu_ahrs_filtered_msg_qos, Qos::SystemDefault);
  EXPECT_EQ(out.base_link_frame_id, "b");
  EXPECT_TRUE(out.base_link_use_tf_tree);
  EXPECT_EQ(out.base_link_from_lidar_translation, Eigen::Vector3d(7.0, 8.0, 9.0));
  // The text's matrix is a quarter turn about z. It passes through a quaternion, so it is compared
  // within a tolerance rather than exactly.
  EXPECT_LT(out.base_link_from_lidar_rotation.angularDistance(
                Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitZ()))),
            1e-12);

  EXPECT_EQ(s.parallelism.num_threads, 8u);
  EXPECT_TRUE(s.parallelism.cpu_only);

  // This struct gathers values from several blocks of the text: wheel, imu, output and lidar
  // besides preprocessing itself.
  const PreprocessingSettings& p = s.preprocessing;
  EXPECT_EQ(p.wheel_covariance, 0.5);
  // "z" comes from the polygon's own block and "g" below from output, two similar keys that must
  // not be crossed.
  EXPECT_EQ(p.global_zero_frame, "z");
  EXPECT_EQ(p.global_frame, "g");
  EXPECT_EQ(p.calibration_parameter_file, "c.txt");
  EXPECT_EQ(p.calibration_samples, 50u);
  EXPECT_FALSE(p.calibration_gyroscope);
  EXPECT_EQ(p.gravity, 9.5);
  EXPECT_EQ(p.ahrs_method, MadgwickSetting::CreateOrientationOnly);
  EXPECT_EQ(p.point_skip, 2u);
  // Derived from two blocks: the map resolution of 2m times the query factor of 0.25.
  EXPECT_EQ(p.leaf_size, 0.5f);
  EXPECT_FALSE(p.bypass_output_downsample);
  EXPECT_EQ(p.backend, PreprocessingBackend::Backend);
  EXPECT_EQ(p.initial_scan_accumulate, 5u);
  Eigen::Matrix3d wheel_rotation;
  // Kept exactly as written although the last 2.0 makes it no rotation, like the lidar-to-imu
  // matrix.
  wheel_rotation << 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 2.0;
  EXPECT_EQ(p.wheel_to_imu_rotation, wheel_rotation);
  EXPECT_EQ(p.warning_debounce, 3.0);
  EXPECT_TRUE(p.imu_from_lidar_use_tf_tree);
  EXPECT_TRUE(p.wheel_to_imu_use_tf_tree);
  EXPECT_TRUE(p.as_sync);
  EXPECT_EQ(p.vendor, LidarVendor::Hesai);

  const FilterConfig& f = p.filter;
  const std::vector<Eigen::Vector2f> triangle = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
  // Holds only if the optional is set and its points match in number, order and value.
  EXPECT_EQ(f.polygon, triangle);
  EXPECT_EQ(f.fov_forward, Eigen::Vector2f(0.0f, 1.0f));
  // The three axis ranges are regrouped into a lower and an upper corner. Each axis has its own
  // magnitude, so swapped axes show up.
  EXPECT_EQ(f.box_min, Eigen::Vector3f(-1.0f, -2.0f, -3.0f));
  EXPECT_EQ(f.box_max, Eigen::Vector3f(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(f.distance_min, 1.0f);
  EXPECT_EQ(f.distance_max, 9.0f);
  EXPECT_EQ(f.fov_from, -90.0f * kRadiansPerDegree);
  EXPECT_EQ(f.fov_to, 90.0f * kRadiansPerDegree);
  EXPECT_EQ(f.intensity_min, 0.125f);
  EXPECT_EQ(f.intensity_max, 0.75f);
  // The flags share one check, so a failure does not tell which of the six is false; look at them
  // one by one.
  EXPECT_TRUE(f.box_invert && f.distance_invert && f.fov_enable && f.polygon_invert &&
              f.fov_invert && f.intensity_invert);

  // Loads the text a second time, as the first load ran without the recording sink. An empty
  // result means every name in the text was marked used, including those with no field checked
  // above.
  EXPECT_EQ(never_used_warnings(kFullUserFile, ""), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrine_core
