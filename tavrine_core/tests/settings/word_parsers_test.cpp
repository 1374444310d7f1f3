#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "config/lower_case.hpp"
#include "config/value_kinds.hpp"
#include "tavrine_core/setting_enums.hpp"

namespace tavrine_core {
namespace {

// Catches a missing or misspelt accepted word, trimming, or matching before
// lower-casing (all words of every parser, in mixed case).
TEST(WordParsers, AcceptEveryWordInAnyCase) {
  const std::vector<std::pair<std::string, LidarVendor>> vendors = {
      {"Velodyne", LidarVendor::Velodyne},
      {"LIVOX", LidarVendor::Livox},
      {"LivoxMid360", LidarVendor::LivoxMid360},
      {"Ouster", LidarVendor::Ouster},
      {"OUSTER", LidarVendor::Ouster},
      {"ouster", LidarVendor::Ouster},
      {"RoboSense", LidarVendor::Robosense},
      {"hesai", LidarVendor::Hesai},
      {"Blickfeld", LidarVendor::Blickfeld},
      // U+212A KELVIN SIGN lower-cases to k.
      {"Blic\xE2\x84\xAA"
       "feld",
       LidarVendor::Blickfeld},
      {"SickMultiScan", LidarVendor::SickMultiScan},
      {"NoTimestamp", LidarVendor::NoTimestamp},
      {"No_Timestamp", LidarVendor::NoTimestamp},
      {"GenericNoTimestamp", LidarVendor::NoTimestamp},
      {"Generic_No_Timestamp", LidarVendor::NoTimestamp},
  };
  for (const auto& [word, vendor] : vendors) {
    const auto parsed = parse_lidar_vendor(word);
    ASSERT_TRUE(parsed.ok()) << word;
    EXPECT_EQ(*parsed, vendor) << word;
  }

  const std::vector<std::pair<std::string, Qos>> qos = {
      {"Reliable", Qos::Reliable},
      {"BestEffort", Qos::BestEffort},
      {"SYSTEMDEFAULT", Qos::SystemDefault},
  };
  for (const auto& [word, value] : qos) EXPECT_EQ(*parse_qos(word), value) << word;

  const std::vector<std::pair<std::string, MadgwickSetting>> methods = {
      {"CreateOrientationOnly", MadgwickSetting::CreateOrientationOnly},
      {"FilterAccelerationOnly", MadgwickSetting::FilterAccelerationOnly},
      {"FilterAccelerationAndCreateOrientation",
       MadgwickSetting::FilterAccelerationAndCreateOrientation},
      {"disable", MadgwickSetting::Disable},
  };
  for (const auto& [word, value] : methods) EXPECT_EQ(*parse_ahrs_method(word), value) << word;

  EXPECT_EQ(*parse_preprocessing_backend("CPU"), PreprocessingBackend::Cpu);
  EXPECT_EQ(*parse_preprocessing_backend("Backend"), PreprocessingBackend::Backend);

  using Tag = KinematicModel::Tag;
  const std::vector<std::pair<std::string, Tag>> models = {
      {"Full3D", Tag::Full3D},
      {"Differential", Tag::Differential},
      {"DifferentialDrive", Tag::Differential},
      {"Wheeled2D", Tag::Differential},
      {"Holonomic", Tag::Holonomic2D},
      {"HOLONOMIC2D", Tag::Holonomic2D},
  };
  for (const auto& [word, tag] : models) {
    const auto parsed = parse_kinematic_model(word, nullptr);
    ASSERT_TRUE(parsed.ok()) << word;
    EXPECT_EQ(parsed->tag, tag) << word;
    EXPECT_EQ(parsed->imu_to_rear_axle, Eigen::Vector3d::Zero());
  }
}

// Catches lenient matching (trimming, separators dropped, partial matches) and
// messages that show the lower-cased text instead of the text as written.
TEST(WordParsers, RejectWithTheirMessages) {
  struct Case {
    std::string message;
    std::string actual;
  };
  const std::vector<Case> cases = {
      {"Unknown Lidar vendor.", parse_lidar_vendor("Livox_Mid360").error().message()},
      {"Unknown Lidar vendor.", parse_lidar_vendor(" Ouster").error().message()},
      {"Unknown Lidar vendor.", parse_lidar_vendor("Ouster ").error().message()},
      {"Unknown Lidar vendor.", parse_lidar_vendor("").error().message()},
      // U+0130 lower-cases to "i" and a combining dot, which matches nothing.
      {"Unknown Lidar vendor.", parse_lidar_vendor("HESA\xC4\xB0").error().message()},
      {"Unknown reliability setting.", parse_qos("best_effort").error().message()},
      {"Unknown reliability setting.", parse_qos("").error().message()},
      {"Unknown AHRS filtering method: Madgwick", parse_ahrs_method("Madgwick").error().message()},
      {"Unknown AHRS filtering method: ", parse_ahrs_method("").error().message()},
      {"Unknown preprocessing backend: GPU. Expected 'Backend' or 'Cpu'.",
       parse_preprocessing_backend("GPU").error().message()},
      {"Unknown preprocessing backend: . Expected 'Backend' or 'Cpu'.",
       parse_preprocessing_backend("").error().message()},
      {"Unknown kinematic model: Differential_Drive",
       parse_kinematic_model("Differential_Drive", nullptr).error().message()},
      {"Unknown kinematic model: ", parse_kinematic_model("", nullptr).error().message()},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.message);
}

// Catches lower-casing that touches non-ASCII bytes or misses the Kelvin sign.
TEST(LowerCase, LowersAsciiAndKelvinSignOnly) {
  EXPECT_EQ(lower_case("MiXeD_09"), "mixed_09");
  EXPECT_EQ(lower_case("\xE2\x84\xAA"), "k");
  EXPECT_EQ(lower_case("\xC3\x84\xC4\xB0"), "\xC3\x84\xC4\xB0");  // Ä and İ kept as written
  EXPECT_EQ(lower_case("\xE2\x84"), "\xE2\x84");                  // a cut-off sequence is kept
}

// Catches an all test that ignores length or accepts other letters.
TEST(IsAll, ExactlyThreeLettersInAnyCase) {
  EXPECT_TRUE(is_all("all"));
  EXPECT_TRUE(is_all("ALL"));
  EXPECT_TRUE(is_all("aLl"));
  EXPECT_FALSE(is_all("al"));
  EXPECT_FALSE(is_all("alll"));
  EXPECT_FALSE(is_all(" all"));
  EXPECT_FALSE(is_all(""));
}

// Catches a narrowing that is undefined or wrongly rounded at the float
// range's edge.
TEST(NarrowToFloat, SaturatesToInfinityBeyondTheFloatRange) {
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(narrow_to_float(std::numeric_limits<double>::max()), inf);
  EXPECT_EQ(narrow_to_float(std::numeric_limits<double>::lowest()), -inf);
  EXPECT_EQ(narrow_to_float(0x1.ffffffp127), inf);
  EXPECT_EQ(narrow_to_float(0x1.fffffefffffffp127), max);
  EXPECT_EQ(narrow_to_float(-0x1.fffffefffffffp127), -max);
  EXPECT_EQ(narrow_to_float(0.1), 0.1f);
  EXPECT_TRUE(std::isnan(narrow_to_float(std::nan(""))));
}

}  // namespace
}  // namespace tavrine_core
