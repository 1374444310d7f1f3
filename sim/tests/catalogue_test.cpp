// The named scenarios: options that make a set-up, options that are refused,
// and the configuration text that tells a Handle the rig's geometry.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tavrine_sim/catalogue.hpp"

namespace tavrine_sim {
namespace {

// Catches an option that slips through unchecked (and would give a cast of
// a non-finite or huge duration or IMU rate to a sample count) or a message that does
// not name what was wrong.
TEST(Catalogue, RefusesBadOptions) {
  struct Case {
    GeneratorOptions options;
    const char* message;
  };
  const auto with = [](auto change) {
    GeneratorOptions o;
    change(o);
    return o;
  };
  const Case cases[] = {
      {with([](auto& o) { o.scenario = "moon"; }), "unknown scenario 'moon'"},
      {with([](auto& o) { o.size = "huge"; }), "unknown size 'huge' (small or sensor)"},
      {with([](auto& o) { o.kinematic_model = "Tank"; }),
       "unknown kinematic model 'Tank' (Full3D, Differential, Holonomic2D or Ackermann)"},
      {with([](auto& o) { o.duration = -1.0; }),
       "duration must be a positive number of seconds, at most 3600"},
      {with([](auto& o) { o.duration = 1e300; }),
       "duration must be a positive number of seconds, at most 3600"},
      {with([](auto& o) { o.duration = std::numeric_limits<double>::quiet_NaN(); }),
       "duration must be a positive number of seconds, at most 3600"},
      {with([](auto& o) { o.imu_rate = -200.0; }),
       "IMU rate must be a positive number of hertz, at most 10000"},
      {with([](auto& o) { o.imu_rate = std::numeric_limits<double>::infinity(); }),
       "IMU rate must be a positive number of hertz, at most 10000"},
      {with([](auto& o) { o.imu_rate = std::numeric_limits<double>::quiet_NaN(); }),
       "IMU rate must be a positive number of hertz, at most 10000"},
  };
  for (const Case& c : cases) {
    const auto setup = make_setup(c.options);
    ASSERT_FALSE(setup.ok()) << c.message;
    EXPECT_EQ(setup.error().message(), c.message);
  }
}

// Catches a configuration whose base_link transform is not the LiDAR's pose
// in the base_link frame, or a rear-axle offset that is not the base_link
// origin in the IMU frame: the car's IMU sits 1.2 m ahead of its rear axle.
TEST(Catalogue, WheelDriveConfigurationDescribesTheCar) {
  GeneratorOptions o;
  o.scenario = "wheel_drive";
  const auto setup = make_setup(o);
  ASSERT_TRUE(setup.ok()) << setup.error().message();
  const std::string& text = setup->config_text;
  EXPECT_NE(text.find("wheel.kinematic_model = Ackermann\n"), std::string::npos);
  EXPECT_NE(text.find("wheel.ackermann.imu_to_rear_axle = [-1.200000m, -0.100000m, -0.500000m]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("output.base_link.from_lidar_transform.translation = [1.500000m, "
                      "0.000000m, 1.600000m]"),
            std::string::npos)
      << text;
  EXPECT_TRUE(setup->config.odometry.enabled);
}

}  // namespace
}  // namespace tavrine_sim
