#include "tavrine_core/field_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "cloud_builder.hpp"

namespace tavrine_core {
namespace {

using testing::CloudBuilder;
constexpr std::uint8_t kF32 = PointField::kFloat32;

template <class P>
std::string error_of(const PointCloudView& cloud) {
  auto reader = FieldReader<P>::create(cloud);
  return reader.ok() ? "no error" : reader.error().message();
}

// Catches lookup by position instead of by name, a reader that trips over
// fields it does not need, and a stride other than point_step.
TEST(FieldReader, FindsFieldsByNameAmongOthersInAnyOrder) {
  CloudBuilder cloud(3, 28);
  cloud.field("t", 0, PointField::kUint32)
      .field("ring", 4, PointField::kUint16)
      .field("reflectivity", 6, PointField::kUint16)
      .field("z", 8, kF32)
      .field("y", 12, kF32)
      .field("x", 16, kF32)
      .field("intensity", 20, kF32);
  for (std::size_t i = 0; i < 3; ++i) {
    const float base = static_cast<float>(i);
    cloud.put(i, 0, std::uint32_t{1000 + static_cast<std::uint32_t>(i)})
        .put(i, 4, std::uint16_t{7})
        .put(i, 8, base + 0.3F)
        .put(i, 12, base + 0.2F)
        .put(i, 16, base + 0.1F)
        .put(i, 20, base * 10.0F);
  }

  auto with_intensity = FieldReader<OusterPointI>::create(cloud.view());
  ASSERT_TRUE(with_intensity.ok()) << with_intensity.error().message();
  ASSERT_EQ(with_intensity->size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    const float base = static_cast<float>(i);
    const OusterPointI p = with_intensity->read(i);
    EXPECT_EQ(p.x, base + 0.1F);
    EXPECT_EQ(p.y, base + 0.2F);
    EXPECT_EQ(p.z, base + 0.3F);
    EXPECT_EQ(p.intensity, base * 10.0F);
    EXPECT_EQ(p.t, 1000 + i);
  }
  auto without_intensity = FieldReader<OusterPoint>::create(cloud.view());
  ASSERT_TRUE(without_intensity.ok());
  EXPECT_EQ(without_intensity->read(2).t, 1002U);
  EXPECT_EQ(without_intensity->read(2).x, 2.1F);
}

// Catches a reader that ignores is_bigendian or swaps little-endian clouds.
TEST(FieldReader, HonoursTheCloudsByteOrder) {
  for (const bool big_endian : {false, true}) {
    CloudBuilder cloud(1, 40, big_endian);
    cloud.field("x", 8, kF32).field("y", 12, kF32).field("z", 16, kF32);
    cloud.field("intensity", 20, kF32).field("timestamp", 24, PointField::kFloat64);
    cloud.put_bytes(0, 8, {0x3F, 0x80, 0x00, 0x00});  // x as raw bytes
    cloud.put(0, 12, -2.5F).put(0, 16, 1e-3F).put(0, 20, 77.0F).put(0, 24, 1.7e9 + 0.25);

    auto reader = FieldReader<HesaiPointI>::create(cloud.view());
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    const HesaiPointI p = reader->read(0);
    EXPECT_EQ(p.x, big_endian ? 1.0F : std::bit_cast<float>(0x0000803FU)) << big_endian;
    EXPECT_EQ(p.y, -2.5F);
    EXPECT_EQ(p.z, 1e-3F);
    EXPECT_EQ(p.intensity, 77.0F);
    EXPECT_EQ(p.timestamp, 1.7e9 + 0.25);
  }
}

// The bits of a field read with an element of `element_size` bytes from a
// cloud that declares it as `datatype` and holds `bytes` for it.
std::uint64_t read_bits(std::size_t element_size, std::uint8_t datatype, bool big_endian,
                        std::vector<std::uint8_t> bytes) {
  CloudBuilder cloud(1, 24, big_endian);
  cloud.field("x", 0, kF32).field("y", 4, kF32).field("z", 8, kF32);
  cloud.put_bytes(0, 12, std::move(bytes));
  switch (element_size) {
    case 1: {  // Robosense intensity
      cloud.field("intensity", 12, datatype).field("timestamp", 16, PointField::kFloat64);
      return FieldReader<RobosensePointI>::create(cloud.view())->read(0).intensity;
    }
    case 4: {  // Livox t
      cloud.field("t", 12, datatype);
      return FieldReader<LivoxPoint>::create(cloud.view())->read(0).t;
    }
    default: {  // Hesai timestamp
      cloud.field("timestamp", 12, datatype);
      return std::bit_cast<std::uint64_t>(
          FieldReader<HesaiPoint>::create(cloud.view())->read(0).timestamp);
    }
  }
}

struct DatatypeCase {
  const char* what;
  std::size_t element_size;
  std::uint8_t datatype;
  bool big_endian;
  std::vector<std::uint8_t> bytes;
  std::uint64_t expected_bits;
};

// Catches a reader that converts by the declared datatype instead of copying
// its bytes, copies the element's size instead of the declared size, or
// reverses the wrong span of bytes.
TEST(FieldReader, DeclaredDatatypeSetsOnlyHowManyBytesAreCopied) {
  const std::vector<DatatypeCase> cases = {
      {"u32 field declared FLOAT32 gives the float's bits",
       4,
       kF32,
       false,
       {0x00, 0x00, 0xC0, 0x3F},
       0x3FC00000},
      {"u32 field declared UINT8, little-endian",
       4,
       PointField::kUint8,
       false,
       {0x07, 0xEE, 0xEE, 0xEE},
       0x07},
      {"u32 field declared UINT8, big-endian",
       4,
       PointField::kUint8,
       true,
       {0x3F, 0xEE, 0xEE, 0xEE},
       0x3F000000},
      {"u32 field declared INT16, big-endian",
       4,
       PointField::kInt16,
       true,
       {0x12, 0x34, 0xEE, 0xEE},
       0x12340000},
      {"u32 field declared FLOAT64 takes its first four bytes",
       4,
       PointField::kFloat64,
       false,
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
       0x04030201},
      {"f64 field declared FLOAT32, little-endian: low bytes",
       8,
       kF32,
       false,
       {0x00, 0x00, 0x80, 0x3F, 0xEE, 0xEE, 0xEE, 0xEE},
       0x000000003F800000},
      {"f64 field declared FLOAT32, big-endian: high bytes",
       8,
       kF32,
       true,
       {0x3F, 0x80, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE},
       0x3F80000000000000},
      {"u8 field declared FLOAT32 takes the first byte",
       1,
       kF32,
       false,
       {0x10, 0x20, 0x30, 0x40},
       0x10},
      {"u8 field declared FLOAT32, big-endian: still the first byte",
       1,
       kF32,
       true,
       {0x10, 0x20, 0x30, 0x40},
       0x10},
  };
  for (const DatatypeCase& c : cases) {
    EXPECT_EQ(read_bits(c.element_size, c.datatype, c.big_endian, c.bytes), c.expected_bits)
        << c.what;
  }
}

struct MissingCase {
  std::vector<std::string> names;  // the cloud's fields, all FLOAT32
  std::string with_intensity;      // error of VelodynePointI
  std::string without_intensity;   // error of VelodynePoint
};

// Catches a missing-field message that the retry without intensity cannot
// recognise, a case-insensitive match, or a list of the wrong names or order.
TEST(FieldReader, ReportsEveryMissingFieldInLayoutOrder) {
  const std::string prefix = "Some fields are not found in the message: ";
  const std::vector<MissingCase> cases = {
      {{"x", "y", "z", "intensity", "time"}, "no error", "no error"},
      {{"x", "y", "z", "time"}, prefix + "[\"intensity\"]", "no error"},
      {{"x", "y", "z", "Intensity", "time"}, prefix + "[\"intensity\"]", "no error"},
      {{"z", "y", "x"}, prefix + "[\"intensity\", \"time\"]", prefix + "[\"time\"]"},
      {{"y", "intensity"},
       prefix + "[\"x\", \"z\", \"time\"]",
       prefix + "[\"x\", \"z\", \"time\"]"},
  };
  for (const MissingCase& c : cases) {
    CloudBuilder cloud(1, 32);
    std::uint32_t offset = 0;
    for (const std::string& name : c.names) cloud.field(name, (offset += 4) - 4, kF32);
    EXPECT_EQ(error_of<VelodynePointI>(cloud.view()), c.with_intensity) << c.names.size();
    EXPECT_EQ(error_of<VelodynePoint>(cloud.view()), c.without_intensity) << c.names.size();
  }
}

struct SizeCase {
  const char* what;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t point_step;
  std::size_t data_size;
  std::uint32_t z_offset;
  std::uint8_t z_datatype;
  const char* error;  // a part of the expected message; null when accepted
};

// Catches size checks that wrap around (a crafted header would then let the
// reader read past the data) or that measure a field by its element size
// rather than its declared size.
TEST(FieldReader, RejectsCloudsWhoseSizesDoNotHoldTogether) {
  constexpr std::uint32_t kMax = 0xFFFFFFFF;
  const SizeCase cases[] = {
      {"consistent", 4, 2, 12, 96, 8, kF32, nullptr},
      {"empty cloud", 0, 5, 12, 0, 8, kF32, nullptr},
      {"data one byte short", 4, 2, 12, 95, 8, kF32, "Data length 95 does not match"},
      {"data one byte long", 4, 2, 12, 97, 8, kF32, "Data length 97 does not match"},
      {"count times step wraps to zero", 1U << 31, 1U << 31, 4, 0, 0, kF32, "Data length 0"},
      {"three maximal sizes", kMax, kMax, kMax, 12, 8, kF32, "Data length 12"},
      {"field just past the point", 1, 1, 12, 12, 9, kF32, "\"z\" (4 bytes at offset 9)"},
      {"field at the largest offset", 1, 1, 12, 12, kMax, kF32, "does not fit in point_step 12"},
      {"declared wider than the point", 1, 1, 12, 12, 8, PointField::kFloat64, "\"z\" (8 bytes"},
      {"declared narrower fits", 1, 1, 9, 9, 8, PointField::kUint8, nullptr},
      {"unknown datatype", 1, 1, 12, 12, 8, 9, "Field \"z\" has unknown datatype 9"},
      {"datatype zero", 1, 1, 12, 12, 8, 0, "Field \"z\" has unknown datatype 0"},
  };
  for (const SizeCase& c : cases) {
    const std::vector<PointField> fields = {
        {"x", 0, kF32, 1}, {"y", 4, kF32, 1}, {"z", c.z_offset, c.z_datatype, 1}};
    const std::vector<std::uint8_t> data(c.data_size, 0);
    const PointCloudView cloud{fields, false, c.width, c.height, c.point_step, data};
    auto reader = FieldReader<NoTimestampPoint>::create(cloud);
    if (c.error == nullptr) {
      ASSERT_TRUE(reader.ok()) << c.what << ": " << reader.error().message();
      EXPECT_EQ(reader->size(), std::size_t{c.width} * c.height) << c.what;
      for (std::size_t i = 0; i < reader->size(); ++i) EXPECT_EQ(reader->read(i).z, 0.0F);
    } else {
      ASSERT_FALSE(reader.ok()) << c.what;
      EXPECT_NE(reader.error().message().find(c.error), std::string::npos)
          << c.what << ": " << reader.error().message();
    }
  }
}

}  // namespace
}  // namespace tavrine_core
