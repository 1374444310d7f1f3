#pragma once

// The vendor point types: for each LiDAR vendor one type with and one without
// an intensity field. Each type carries its layout description (the field
// names, element types and padding that incoming PointCloud2 clouds must
// provide) and its conversion from the raw field values of one point.
//
// Every type lists its members once, in layout order, in `members()`; the
// layout and the conversion are both derived from that list.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrine_core/setting_enums.hpp"

namespace tavrine_core {

static_assert(std::endian::native == std::endian::little,
              "raw field decoding assumes a little-endian host");

/// Element type of a point-type field.
enum class ElementType : std::uint8_t { Float32, Float64, Uint32, Uint8 };

/// Size in bytes of one element: 4, 8, 4 or 1.
constexpr std::size_t element_size(ElementType type) noexcept {
  switch (type) {
    case ElementType::Float64: return 8;
    case ElementType::Uint8: return 1;
    case ElementType::Float32:
    case ElementType::Uint32: break;
  }
  return 4;
}

/// A named field of a layout description; matched exactly (case-sensitive)
/// against a cloud's field names.
struct FieldEntry {
  std::string_view name;
  ElementType type;
  std::size_t size;  ///< bytes, element_size(type)
  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

/// Unnamed bytes of a layout description; takes no part in finding fields.
struct PaddingEntry {
  std::size_t size;
  friend bool operator==(const PaddingEntry&, const PaddingEntry&) = default;
};

using LayoutEntry = std::variant<FieldEntry, PaddingEntry>;

/// Ordered layout description of a point type.
using PointLayout = std::vector<LayoutEntry>;

/// The bytes of one field of one point as the cloud holds them: as many bytes
/// as the cloud's declared datatype occupies (1, 2, 4 or 8), at the start of
/// a buffer whose remaining bytes are zero, with the cloud's byte order and
/// the declared datatype code.
struct RawFieldValue {
  std::array<std::uint8_t, 8> bytes{};
  bool big_endian = false;
  std::uint8_t datatype = 0;
};

template <std::size_t N>
using RawFields = std::array<RawFieldValue, N>;

/// One member of a point type: its field name and where it is stored.
template <class P, class T>
struct PointMember {
  std::string_view name;
  T P::*member;
};

/// Shorthand for a `PointMember` with its types deduced.
template <class P, class T>
constexpr PointMember<P, T> point_member(std::string_view name, T P::*member) noexcept {
  return {name, member};
}

template <class T>
constexpr ElementType element_type_of() noexcept {
  if constexpr (std::is_same_v<T, float>) {
    return ElementType::Float32;
  } else if constexpr (std::is_same_v<T, double>) {
    return ElementType::Float64;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return ElementType::Uint32;
  } else {
    static_assert(std::is_same_v<T, std::uint8_t>, "unsupported point field element");
    return ElementType::Uint8;
  }
}

/// The value of a raw field read as an element of `Size` bytes, as an
/// unsigned bit pattern: the first `Size` bytes of the buffer, reversed when
/// the cloud is big-endian, read in little-endian order. The declared
/// datatype does not enter.
template <std::size_t Size>
auto raw_field_bits(const RawFieldValue& raw) noexcept {
  if constexpr (Size == 1) {
    return raw.bytes[0];
  } else if constexpr (Size == 4) {
    std::uint32_t bits;
    std::memcpy(&bits, raw.bytes.data(), 4);
    return raw.big_endian ? __builtin_bswap32(bits) : bits;
  } else {
    static_assert(Size == 8, "elements are 1, 4 or 8 bytes");
    std::uint64_t bits;
    std::memcpy(&bits, raw.bytes.data(), 8);
    return raw.big_endian ? __builtin_bswap64(bits) : bits;
  }
}

template <class P, class T>
constexpr std::size_t member_size(const PointMember<P, T>&) noexcept {
  return sizeof(T);
}

/// True when the members of `P` have exactly the element sizes `Sizes`, in
/// layout order.
template <class P, std::size_t... Sizes>
constexpr bool has_field_sizes() {
  constexpr auto members = P::members();
  if constexpr (std::tuple_size_v<decltype(members)> != sizeof...(Sizes)) {
    return false;
  } else {
    return std::apply([](auto... member) { return ((member_size(member) == Sizes) && ...); },
                      members);
  }
}

namespace detail {

template <class P, class T>
void assign_field(P& point, const PointMember<P, T>& member, const RawFieldValue& raw) noexcept {
  point.*(member.member) = std::bit_cast<T>(raw_field_bits<sizeof(T)>(raw));
}

// The one conversion algorithm: field by field in layout order, each raw
// value read with the size of the member's element and its bit pattern
// copied into the member, whatever the element type.
template <class P, std::size_t N, std::size_t... I>
P point_from_fields(const RawFields<N>& raw, std::index_sequence<I...>) noexcept {
  constexpr auto members = P::members();
  P point{};
  (assign_field(point, std::get<I>(members), raw[I]), ...);
  return point;
}

template <class P, std::size_t N>
P point_from_fields(const RawFields<N>& raw) noexcept {
  return point_from_fields<P>(raw, std::make_index_sequence<N>{});
}

}  // namespace detail

/// Conversion shapes: each one serves every point type whose fields have the
/// sizes it names, so that types of equal sizes share one conversion.

/// Three 4-byte values.
template <class P>
P xyz_point_from_fields(const RawFields<3>& raw) noexcept {
  static_assert(has_field_sizes<P, 4, 4, 4>(), "point type does not have this shape");
  return detail::point_from_fields<P>(raw);
}

/// Four 4-byte values.
template <class P>
P four_field_point_from_fields(const RawFields<4>& raw) noexcept {
  static_assert(has_field_sizes<P, 4, 4, 4, 4>(), "point type does not have this shape");
  return detail::point_from_fields<P>(raw);
}

/// Five 4-byte values.
template <class P>
P five_field_point_from_fields(const RawFields<5>& raw) noexcept {
  static_assert(has_field_sizes<P, 4, 4, 4, 4, 4>(), "point type does not have this shape");
  return detail::point_from_fields<P>(raw);
}

/// Three 4-byte values, then one 8-byte value.
template <class P>
P float64_time_point_from_fields(const RawFields<4>& raw) noexcept {
  static_assert(has_field_sizes<P, 4, 4, 4, 8>(), "point type does not have this shape");
  return detail::point_from_fields<P>(raw);
}

/// Four 4-byte values, then one 8-byte value.
template <class P>
P float64_time_intensity_point_from_fields(const RawFields<5>& raw) noexcept {
  static_assert(has_field_sizes<P, 4, 4, 4, 4, 8>(), "point type does not have this shape");
  return detail::point_from_fields<P>(raw);
}

/// Three 4-byte values, one 1-byte value, one 8-byte value.
template <class P>
P float64_time_uint8_intensity_point_from_fields(const RawFields<5>& raw) noexcept {
  static_assert(has_field_sizes<P, 4, 4, 4, 1, 8>(), "point type does not have this shape");
  return detail::point_from_fields<P>(raw);
}

/// Number of fields of a point type.
template <class P>
inline constexpr std::size_t field_count_v = std::tuple_size_v<decltype(P::members())>;

/// Builds one field entry of a layout description from a member.
template <class P, class T>
constexpr FieldEntry layout_field_map(const PointMember<P, T>& member) noexcept {
  return FieldEntry{member.name, element_type_of<T>(), sizeof(T)};
}

/// The layout description of a point type: its fields in layout order; types
/// with a float64 field have 8 bytes of padding before x and 16 after the
/// float64 field (which is always the last field).
template <class P>
PointLayout point_layout() {
  PointLayout layout;
  if constexpr (P::kPadded) layout.emplace_back(PaddingEntry{8});
  std::apply([&](auto... member) { (layout.emplace_back(layout_field_map(member)), ...); },
             P::members());
  if constexpr (P::kPadded) layout.emplace_back(PaddingEntry{16});
  return layout;
}

// ---------------------------------------------------------------------------
// The eighteen point types. Time fields: see the filtering thread for each
// vendor's unit and meaning.

/// Velodyne without intensity; `time` in seconds.
struct VelodynePoint {
  float x, y, z, time;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = VelodynePoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("time", &P::time)};
  }
  static VelodynePoint from_fields(const RawFields<4>& raw) noexcept {
    return four_field_point_from_fields<VelodynePoint>(raw);
  }
};

/// Velodyne with intensity.
struct VelodynePointI {
  float x, y, z, intensity, time;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = VelodynePointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity), point_member("time", &P::time)};
  }
  static VelodynePointI from_fields(const RawFields<5>& raw) noexcept {
    return five_field_point_from_fields<VelodynePointI>(raw);
  }
};

/// Livox without intensity; `t` in nanoseconds.
struct LivoxPoint {
  float x, y, z;
  std::uint32_t t;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = LivoxPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("t", &P::t)};
  }
  static LivoxPoint from_fields(const RawFields<4>& raw) noexcept {
    return four_field_point_from_fields<LivoxPoint>(raw);
  }
};

/// Livox with intensity, which comes last.
struct LivoxPointI {
  float x, y, z;
  std::uint32_t t, intensity;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = LivoxPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("t", &P::t), point_member("intensity", &P::intensity)};
  }
  static LivoxPointI from_fields(const RawFields<5>& raw) noexcept {
    return five_field_point_from_fields<LivoxPointI>(raw);
  }
};

/// Livox Mid-360 without intensity; `timestamp` in nanoseconds.
struct LivoxMid360Point {
  float x, y, z;
  double timestamp;
  static constexpr bool kPadded = true;
  static constexpr auto members() {
    using P = LivoxMid360Point;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("timestamp", &P::timestamp)};
  }
  static LivoxMid360Point from_fields(const RawFields<4>& raw) noexcept {
    return float64_time_point_from_fields<LivoxMid360Point>(raw);
  }
};

/// Livox Mid-360 with intensity.
struct LivoxMid360PointI {
  float x, y, z, intensity;
  double timestamp;
  static constexpr bool kPadded = true;
  static constexpr auto members() {
    using P = LivoxMid360PointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity),
                      point_member("timestamp", &P::timestamp)};
  }
  static LivoxMid360PointI from_fields(const RawFields<5>& raw) noexcept {
    return float64_time_intensity_point_from_fields<LivoxMid360PointI>(raw);
  }
};

/// Ouster without intensity; `t` in nanoseconds.
struct OusterPoint {
  float x, y, z;
  std::uint32_t t;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = OusterPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("t", &P::t)};
  }
  static OusterPoint from_fields(const RawFields<4>& raw) noexcept {
    return four_field_point_from_fields<OusterPoint>(raw);
  }
};

/// Ouster with intensity.
struct OusterPointI {
  float x, y, z, intensity;
  std::uint32_t t;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = OusterPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity), point_member("t", &P::t)};
  }
  static OusterPointI from_fields(const RawFields<5>& raw) noexcept {
    return five_field_point_from_fields<OusterPointI>(raw);
  }
};

/// Robosense without intensity; `timestamp` in absolute seconds.
struct RobosensePoint {
  float x, y, z;
  double timestamp;
  static constexpr bool kPadded = true;
  static constexpr auto members() {
    using P = RobosensePoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("timestamp", &P::timestamp)};
  }
  static RobosensePoint from_fields(const RawFields<4>& raw) noexcept {
    return float64_time_point_from_fields<RobosensePoint>(raw);
  }
};

/// Robosense with an 8-bit intensity.
struct RobosensePointI {
  float x, y, z;
  std::uint8_t intensity;
  double timestamp;
  static constexpr bool kPadded = true;
  static constexpr auto members() {
    using P = RobosensePointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity),
                      point_member("timestamp", &P::timestamp)};
  }
  static RobosensePointI from_fields(const RawFields<5>& raw) noexcept {
    return float64_time_uint8_intensity_point_from_fields<RobosensePointI>(raw);
  }
};

/// Hesai without intensity; `timestamp` in absolute seconds.
struct HesaiPoint {
  float x, y, z;
  double timestamp;
  static constexpr bool kPadded = true;
  static constexpr auto members() {
    using P = HesaiPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("timestamp", &P::timestamp)};
  }
  static HesaiPoint from_fields(const RawFields<4>& raw) noexcept {
    return float64_time_point_from_fields<HesaiPoint>(raw);
  }
};

/// Hesai with intensity.
struct HesaiPointI {
  float x, y, z, intensity;
  double timestamp;
  static constexpr bool kPadded = true;
  static constexpr auto members() {
    using P = HesaiPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity),
                      point_member("timestamp", &P::timestamp)};
  }
  static HesaiPointI from_fields(const RawFields<5>& raw) noexcept {
    return float64_time_intensity_point_from_fields<HesaiPointI>(raw);
  }
};

/// Blickfeld without intensity; `point_time_offset` in nanoseconds.
struct BlickfeldPoint {
  float x, y, z;
  std::uint32_t point_time_offset;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = BlickfeldPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("point_time_offset", &P::point_time_offset)};
  }
  static BlickfeldPoint from_fields(const RawFields<4>& raw) noexcept {
    return four_field_point_from_fields<BlickfeldPoint>(raw);
  }
};

/// Blickfeld with a 32-bit integer intensity.
struct BlickfeldPointI {
  float x, y, z;
  std::uint32_t intensity, point_time_offset;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = BlickfeldPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity),
                      point_member("point_time_offset", &P::point_time_offset)};
  }
  static BlickfeldPointI from_fields(const RawFields<5>& raw) noexcept {
    return five_field_point_from_fields<BlickfeldPointI>(raw);
  }
};

/// SICK multiScan without intensity; `ts` in seconds.
struct SickMultiScanPoint {
  float x, y, z, ts;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = SickMultiScanPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("ts", &P::ts)};
  }
  static SickMultiScanPoint from_fields(const RawFields<4>& raw) noexcept {
    return four_field_point_from_fields<SickMultiScanPoint>(raw);
  }
};

/// SICK multiScan with intensity, whose field is named "i" (0 to 65535).
struct SickMultiScanPointI {
  float x, y, z, i, ts;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = SickMultiScanPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("i", &P::i), point_member("ts", &P::ts)};
  }
  static SickMultiScanPointI from_fields(const RawFields<5>& raw) noexcept {
    return five_field_point_from_fields<SickMultiScanPointI>(raw);
  }
};

/// A cloud without per-point time and without intensity.
struct NoTimestampPoint {
  float x, y, z;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = NoTimestampPoint;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z)};
  }
  static NoTimestampPoint from_fields(const RawFields<3>& raw) noexcept {
    return xyz_point_from_fields<NoTimestampPoint>(raw);
  }
};

/// A cloud without per-point time, with intensity.
struct NoTimestampPointI {
  float x, y, z, intensity;
  static constexpr bool kPadded = false;
  static constexpr auto members() {
    using P = NoTimestampPointI;
    return std::tuple{point_member("x", &P::x), point_member("y", &P::y), point_member("z", &P::z),
                      point_member("intensity", &P::intensity)};
  }
  static NoTimestampPointI from_fields(const RawFields<4>& raw) noexcept {
    return four_field_point_from_fields<NoTimestampPointI>(raw);
  }
};

/// A vendor's two point types: the one read first, and the one without
/// intensity read when only the intensity field is missing.
template <class WithIntensity, class WithoutIntensity>
struct VendorPointTypes {
  using with_intensity = WithIntensity;
  using without_intensity = WithoutIntensity;
};

using VelodynePointTypes = VendorPointTypes<VelodynePointI, VelodynePoint>;
using LivoxPointTypes = VendorPointTypes<LivoxPointI, LivoxPoint>;
using LivoxMid360PointTypes = VendorPointTypes<LivoxMid360PointI, LivoxMid360Point>;
using OusterPointTypes = VendorPointTypes<OusterPointI, OusterPoint>;
using RobosensePointTypes = VendorPointTypes<RobosensePointI, RobosensePoint>;
using HesaiPointTypes = VendorPointTypes<HesaiPointI, HesaiPoint>;
using BlickfeldPointTypes = VendorPointTypes<BlickfeldPointI, BlickfeldPoint>;
using SickMultiScanPointTypes = VendorPointTypes<SickMultiScanPointI, SickMultiScanPoint>;
using NoTimestampPointTypes = VendorPointTypes<NoTimestampPointI, NoTimestampPoint>;

/// Calls `visit.template operator()<Types>()` with the `VendorPointTypes` of
/// `vendor` and returns its result, so that one generic body serves every
/// vendor.
template <class Visitor>
decltype(auto) visit_vendor_point_types(LidarVendor vendor, Visitor&& visit) {
  switch (vendor) {
    case LidarVendor::Velodyne: return visit.template operator()<VelodynePointTypes>();
    case LidarVendor::Livox: return visit.template operator()<LivoxPointTypes>();
    case LidarVendor::LivoxMid360: return visit.template operator()<LivoxMid360PointTypes>();
    case LidarVendor::Ouster: return visit.template operator()<OusterPointTypes>();
    case LidarVendor::Robosense: return visit.template operator()<RobosensePointTypes>();
    case LidarVendor::Hesai: return visit.template operator()<HesaiPointTypes>();
    case LidarVendor::Blickfeld: return visit.template operator()<BlickfeldPointTypes>();
    case LidarVendor::SickMultiScan: return visit.template operator()<SickMultiScanPointTypes>();
    case LidarVendor::NoTimestamp: break;
  }
  // NoTimestamp; a value outside the enum cannot come from the settings.
  return visit.template operator()<NoTimestampPointTypes>();
}

}  // namespace tavrine_core
