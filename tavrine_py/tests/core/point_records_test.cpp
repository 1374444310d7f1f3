#include "core/point_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tavrine_py {
namespace {

SyntheticPoint unpack(const std::vector<std::uint8_t>& data, std::size_t i) {
  SyntheticPoint p;
  const std::uint8_t* r = data.data() + i * kRecordBytes;
  std::memcpy(&p.x, r, 4);
  std::memcpy(&p.y, r + 4, 4);
  std::memcpy(&p.z, r + 8, 4);
  std::memcpy(&p.intensity, r + 12, 4);
  std::memcpy(&p.t, r + 16, 4);
  return p;
}

// Catches a float-to-integer time conversion that is undefined or wraps
// instead of saturating.
TEST(PointRecords, TimesSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float in;
    std::uint32_t out;
  } float_cases[] = {{nan, 0},
                     {-1.0f, 0},
                     {12.7f, 12},
                     {5e9f, 4294967295u},
                     {4294967040.0f, 4294967040u},
                     {std::numeric_limits<float>::infinity(), 4294967295u}};
  for (const auto& c : float_cases) EXPECT_EQ(saturate_time(c.in), c.out) << c.in;
  const struct {
    double in;
    std::uint32_t out;
  } double_cases[] = {{12.7, 12},        {-3.0, 0},
                      {-0.5, 0},         {std::ldexp(1.0, 40), 4294967295u},
                      {std::nan(""), 0}, {4294967295.5, 4294967295u}};
  for (const auto& c : double_cases) EXPECT_EQ(saturate_time(c.in), c.out) << c.in;
}

// Catches a double-to-float narrowing that is undefined beyond the float range.
TEST(PointRecords, NarrowingRoundsToNearestAndOverflowsToInfinity) {
  EXPECT_EQ(narrow_to_float(0.1), 0.1f);
  EXPECT_EQ(narrow_to_float(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_float(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_float(static_cast<double>(std::numeric_limits<float>::max())),
            std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(narrow_to_float(std::nan(""))));
}

// Catches strides read as element counts, a column order mix-up and a
// layout that only works for C-ordered arrays: the same 2×5 values stored
// row-major and column-major (Fortran order) pack to identical records.
TEST(PointRecords, RowsPackFromAnyLayout) {
  const float rows[2][5] = {{1, 2, 3, 40, 7.9f}, {-1, -2, -3, 50, -4}};
  float column_major[5][2];
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 5; ++j) column_major[j][i] = rows[i][j];
  }
  const auto c_order = pack_float_rows(reinterpret_cast<const char*>(rows), 2, 5, 20, 4);
  const auto f_order = pack_float_rows(reinterpret_cast<const char*>(column_major), 2, 5, 4, 8);
  EXPECT_EQ(c_order, f_order);
  const SyntheticPoint p = unpack(c_order, 0);
  EXPECT_EQ(p.x, 1.0f);
  EXPECT_EQ(p.z, 3.0f);
  EXPECT_EQ(p.intensity, 40.0f);
  EXPECT_EQ(p.t, 7u);
  EXPECT_EQ(unpack(c_order, 1).t, 0u);
  // Reversed rows (a negative stride) come out reversed.
  const auto reversed = pack_float_rows(reinterpret_cast<const char*>(rows[1]), 2, 5, -20, 4);
  EXPECT_EQ(unpack(reversed, 0).x, -1.0f);
  EXPECT_EQ(unpack(reversed, 1).x, 1.0f);
}

// Catches a 3- or 4-column row whose missing intensity or time is not zero.
TEST(PointRecords, NarrowRowsFillIntensityAndTime) {
  const float three[3] = {1, 2, 3};
  const float four[4] = {1, 2, 3, 12.7f};
  EXPECT_EQ(unpack(pack_float_rows(reinterpret_cast<const char*>(three), 1, 3, 12, 4), 0).t, 0u);
  const SyntheticPoint p =
      unpack(pack_float_rows(reinterpret_cast<const char*>(four), 1, 4, 16, 4), 0);
  EXPECT_EQ(p.intensity, 0.0f);
  EXPECT_EQ(p.t, 12u);
}

// Catches a synthetic cloud whose declared layout disagrees with its records.
TEST(PointRecords, SyntheticCloudDescribesItsRecords) {
  const brisel::PointCloud2Message msg =
      synthetic_cloud({5, 6}, 3, std::vector<std::uint8_t>(3 * kRecordBytes));
  EXPECT_EQ(msg.width, 3u);
  EXPECT_EQ(msg.height, 1u);
  EXPECT_EQ(msg.point_step, 20u);
  EXPECT_EQ(msg.row_step, 60u);
  EXPECT_FALSE(msg.is_bigendian);
  EXPECT_TRUE(msg.is_dense);
  ASSERT_EQ(msg.fields.size(), 5u);
  EXPECT_EQ(msg.fields[3].name, "intensity");
  EXPECT_EQ(msg.fields[3].offset, 12u);
  EXPECT_EQ(msg.fields[4].name, "t");
  EXPECT_EQ(msg.fields[4].datatype, brisel::PointField::kUint32);
  EXPECT_EQ(msg.stamp, (brisel::Stamp{5, 6}));
  EXPECT_TRUE(msg.frame_id.empty());
}

}  // namespace
}  // namespace tavrine_py
