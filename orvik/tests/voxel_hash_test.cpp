#include "orvik/voxel_hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Catches truncation instead of floor, a missed saturation bound (undefined
// behaviour in a plain cast) and NaN not mapping to cell 0.
TEST(VoxelHash, CellIndexFloorsAndSaturates) {
  const struct {
    float scaled;
    std::int32_t cell;
  } cases[] = {
      {0.0f, 0},
      {0.999f, 0},
      {-0.0f, 0},
      {-0.001f, -1},
      {-1.0f, -1},
      {-1.5f, -2},
      {2147483520.0f, 2147483520},  // largest float below 2^31
      {2147483648.0f, kMax},
      {1e12f, kMax},
      {std::numeric_limits<float>::infinity(), kMax},
      {-2147483648.0f, kMin},
      {-2147483904.0f, kMin},  // next float below -2^31
      {-std::numeric_limits<float>::infinity(), kMin},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaled);
    EXPECT_EQ(orvik::cell_index(c.scaled), c.cell);
  }
}

// Catches signed overflow in the key arithmetic or wrong multipliers: the
// key must equal the 64-bit sum reduced modulo 2^32.
TEST(VoxelHash, KeyWrapsModulo32Bits) {
  const std::int32_t cells[][3] = {
      {0, 0, 0},          {1, 0, 0},          {0, 1, 0},           {0, 0, 1},        {-1, -1, -1},
      {kMax, kMax, kMax}, {kMin, kMin, kMin}, {kMax, kMin, 12345}, {-77, 40000, -3},
  };
  for (const auto& c : cells) {
    const std::int64_t wide =
        std::int64_t{c[0]} * 73856093 + std::int64_t{c[1]} * 471943 + std::int64_t{c[2]} * 83492791;
    const auto expected = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide));
    EXPECT_EQ(orvik::cell_key(c[0], c[1], c[2]), expected) << c[0] << " " << c[1] << " " << c[2];
  }
}

// Catches a key computed from the side instead of its single-precision
// reciprocal, and coordinates beyond the cell range not sharing the limit cell.
TEST(VoxelHash, PointKeysUseTheReciprocalAndSaturate) {
  EXPECT_EQ(orvik::voxel_hash(1e12f, 0.0f, 0.0f, 0.5f), orvik::voxel_hash(2e12f, 0.0f, 0.0f, 0.5f));
  EXPECT_EQ(orvik::voxel_hash(1e12f, 0.0f, 0.0f, 0.5f), orvik::cell_key(kMax, 0, 0));
  EXPECT_EQ(orvik::voxel_hash(-0.1f, 0.7f, 1.2f, 0.5f), orvik::cell_key(-1, 1, 2));
  // 4.5 · (1 / 0.3f) gives 15 in single precision, 4.5 / 0.3f just below.
  EXPECT_EQ(orvik::voxel_hash(4.5f, 0.0f, 0.0f, 0.3f), orvik::cell_key(15, 0, 0));
}

}  // namespace
