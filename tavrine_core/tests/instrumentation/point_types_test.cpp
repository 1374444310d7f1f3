/*
 * Checks three things about point types: the byte layout of each one, the conversion from raw
 * field bytes to a typed point, and the pair of types chosen for a LidarVendor. Layouts are
 * compared as text, because describe() flattens a PointLayout into one string that shows names,
 * element types, order and padding together. The conversion test builds byte patterns with raw()
 * and passes them through point_from_fields. The last test compares type identities instead of
 * layouts, since equal layouts do not make equal types.
 */
#include "tavrine_core/point_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <typeindex>
#include <utility>

namespace tavrine_core {
namespace {

// A layout written out as "pad8 x:f32 ... timestamp:f64 pad16".
std::string describe(const PointLayout& layout) {
  std::string text;
  for (const LayoutEntry& entry : layout) {
    if (!text.empty()) text += ' ';
    // An entry that is not padding has to be a field: std::get below throws
    // std::bad_variant_access for any other alternative, so a new kind of entry fails the test
    // instead of being skipped.
    if (const auto* padding = std::get_if<PaddingEntry>(&entry)) {
      text += "pad" + std::to_string(padding->size);
      continue;
    }
    const auto& field = std::get<FieldEntry>(entry);
    text += std::string(field.name) + ':';
    // There is no default branch. An element type not listed here leaves nothing after the colon,
    // as in "x:", which matches no expected text.
    switch (field.type) {
      case ElementType::Float32: text += "f32"; break;
      case ElementType::Float64: text += "f64"; break;
      case ElementType::Uint32: text += "u32"; break;
      case ElementType::Uint8: text += "u8"; break;
    }
    // The stored size is checked apart from the text, because "t:u32" would look right even if the
    // entry carried a size of 8. The failure is not fatal, so the text is still completed.
    EXPECT_EQ(field.size, element_size(field.type)) << field.name;
  }
  return text;
}

// One row of the table; `type` serves only as the label printed when the layout differs.
struct LayoutCase {
  const char* type;
  PointLayout layout;
  const char* expected;
};

// Catches a field of the wrong name, element type, position or padding in
// any of the eighteen layouts that incoming clouds must match.
TEST(PointTypes, LayoutsMatchTheVendorTable) {
  const LayoutCase cases[] = {
      {"VelodynePoint", point_layout<VelodynePoint>(), "x:f32 y:f32 z:f32 time:f32"},
      {"VelodynePointI", point_layout<VelodynePointI>(),
       "x:f32 y:f32 z:f32 intensity:f32 time:f32"},
      {"LivoxPoint", point_layout<LivoxPoint>(), "x:f32 y:f32 z:f32 t:u32"},
      {"LivoxPointI", point_layout<LivoxPointI>(), "x:f32 y:f32 z:f32 t:u32 intensity:u32"},
      {"LivoxMid360Point", point_layout<LivoxMid360Point>(),
       "pad8 x:f32 y:f32 z:f32 timestamp:f64 pad16"},
      {"LivoxMid360PointI", point_layout<LivoxMid360PointI>(),
       "pad8 x:f32 y:f32 z:f32 intensity:f32 timestamp:f64 pad16"},
      {"OusterPoint", point_layout<OusterPoint>(), "x:f32 y:f32 z:f32 t:u32"},
      {"OusterPointI", point_layout<OusterPointI>(), "x:f32 y:f32 z:f32 intensity:f32 t:u32"},
      {"RobosensePoint", point_layout<RobosensePoint>(),
       "pad8 x:f32 y:f32 z:f32 timestamp:f64 pad16"},
      {"RobosensePointI", point_layout<RobosensePointI>(),
       "pad8 x:f32 y:f32 z:f32 intensity:u8 timestamp:f64 pad16"},
      {"HesaiPoint", point_layout<HesaiPoint>(), "pad8 x:f32 y:f32 z:f32 timestamp:f64 pad16"},
      {"HesaiPointI", point_layout<HesaiPointI>(),
       "pad8 x:f32 y:f32 z:f32 intensity:f32 timestamp:f64 pad16"},
      {"BlickfeldPoint", point_layout<BlickfeldPoint>(), "x:f32 y:f32 z:f32 point_time_offset:u32"},
      {"BlickfeldPointI", point_layout<BlickfeldPointI>(),
       "x:f32 y:f32 z:f32 intensity:u32 point_time_offset:u32"},
      {"SickMultiScanPoint", point_layout<SickMultiScanPoint>(), "x:f32 y:f32 z:f32 ts:f32"},
      {"SickMultiScanPointI", point_layout<SickMultiScanPointI>(),
       "x:f32 y:f32 z:f32 i:f32 ts:f32"},
      {"NoTimestampPoint", point_layout<NoTimestampPoint>(), "x:f32 y:f32 z:f32"},
      {"NoTimestampPointI", point_layout<NoTimestampPointI>(), "x:f32 y:f32 z:f32 intensity:f32"},
  };
  for (const LayoutCase& c : cases) EXPECT_EQ(describe(c.layout), c.expected) << c.type;
}

// Fills the leading bytes of a field value. The list must not be longer than value.bytes, as
// std::copy does not check the destination; the longest list used here has eight bytes, for a
// double.
RawFieldValue raw(std::initializer_list<std::uint8_t> bytes, bool big_endian = false) {
  RawFieldValue value;
  std::copy(bytes.begin(), bytes.end(), value.bytes.begin());
  value.big_endian = big_endian;
  return value;
}

// Catches a conversion that assigns fields out of layout order, reads an
// 8-byte or 1-byte field with the wrong width, or converts values instead of
// copying their bit patterns.
TEST(PointTypes, ConversionCopiesBitPatternsInLayoutOrder) {
  // The lowest byte comes first: 00 00 80 3F is read as 0x3F800000, the bit pattern of 1.0f.
  const RawFieldValue one = raw({0x00, 0x00, 0x80, 0x3F});    // 1.0f
  const RawFieldValue two = raw({0x00, 0x00, 0x00, 0x40});    // 2.0f
  const RawFieldValue three = raw({0x00, 0x00, 0x40, 0x40});  // 3.0f
  // Four different bytes make the byte order visible: read in the wrong order they would give
  // 0x01020304.
  const RawFieldValue word = raw({0x01, 0x02, 0x03, 0x04});
  const RawFieldValue seconds = raw({0, 0, 0, 0, 0, 0, 0xF8, 0x3F});  // 1.5

  // LivoxPointI has t before intensity, so the word goes fourth and the bits of `one` land in the
  // integer intensity.
  const auto livox = point_from_fields<LivoxPointI>({one, two, three, word, one});
  EXPECT_EQ(livox.x, 1.0F);
  EXPECT_EQ(livox.y, 2.0F);
  EXPECT_EQ(livox.z, 3.0F);
  EXPECT_EQ(livox.t, 0x04030201U);
  EXPECT_EQ(livox.intensity, 0x3F800000U);  // a float's bits, not its value

  // The list has one value for each field and none for pad8 or pad16.
  const auto robosense =
      point_from_fields<RobosensePointI>({one, two, three, raw({200, 0xAA, 0xBB, 0xCC}), seconds});
  EXPECT_EQ(robosense.intensity, 200);  // only the first byte
  EXPECT_EQ(robosense.timestamp, 1.5);

  // If the flag were ignored, 3F 80 00 00 would be read as 0x0000803F, a subnormal number close to
  // zero instead of 1.0.
  const auto big = point_from_fields<NoTimestampPoint>(
      {raw({0x3F, 0x80, 0x00, 0x00}, true), raw({0x40, 0, 0, 0}, true), raw({0, 0, 0, 0}, true)});
  EXPECT_EQ(big.x, 1.0F);
  EXPECT_EQ(big.y, 2.0F);
  EXPECT_EQ(big.z, 0.0F);
}

// std::type_index is used because, unlike std::type_info, it can be copied into a struct and
// compared later.
struct VendorCase {
  LidarVendor vendor;
  std::type_index with_intensity;
  std::type_index without_intensity;
};

// Catches a vendor mapped to another vendor's types; the swap would go
// unnoticed by layouts alone where they coincide (Livox and Ouster; Mid-360,
// Robosense and Hesai), but the time field means something else.
TEST(PointTypes, EachVendorHasItsOwnPair) {
  const VendorCase cases[] = {
      {LidarVendor::Velodyne, typeid(VelodynePointI), typeid(VelodynePoint)},
      {LidarVendor::Livox, typeid(LivoxPointI), typeid(LivoxPoint)},
      {LidarVendor::LivoxMid360, typeid(LivoxMid360PointI), typeid(LivoxMid360Point)},
      {LidarVendor::Ouster, typeid(OusterPointI), typeid(OusterPoint)},
      {LidarVendor::Robosense, typeid(RobosensePointI), typeid(RobosensePoint)},
      {LidarVendor::Hesai, typeid(HesaiPointI), typeid(HesaiPoint)},
      {LidarVendor::Blickfeld, typeid(BlickfeldPointI), typeid(BlickfeldPoint)},
      {LidarVendor::SickMultiScan, typeid(SickMultiScanPointI), typeid(SickMultiScanPoint)},
      {LidarVendor::NoTimestamp, typeid(NoTimestampPointI), typeid(NoTimestampPoint)},
  };
  for (const VendorCase& c : cases) {
    // The lambda takes the type pair as a template parameter and no arguments. Its return type is
    // the same for each vendor, so a vendor known only at run time can select the instantiation.
    const auto pair = visit_vendor_point_types(c.vendor, []<class Types>() {
      return std::pair<std::type_index, std::type_index>(typeid(typename Types::with_intensity),
                                                         typeid(typename Types::without_intensity));
    });
    EXPECT_EQ(pair.first, c.with_intensity) << static_cast<int>(c.vendor);
    EXPECT_EQ(pair.second, c.without_intensity) << static_cast<int>(c.vendor);
  }
}

}  // namespace
}  // namespace tavrine_core
