#pragma once

// How a point type is described and read: each type lists its members once,
// in layout order, in `members()`; its layout description (the field names,
// element types and padding that incoming PointCloud2 clouds must provide)
// and its conversion from the raw field values of one point are both
// derived from that list. The types themselves are in point_types.hpp.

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

/// Size in bytes of a member's element.
template <class P, class T>
constexpr std::size_t member_size(const PointMember<P, T>&) noexcept {
  return sizeof(T);
}

/// Number of fields of a point type.
template <class P>
inline constexpr std::size_t field_count_v = std::tuple_size_v<decltype(P::members())>;

namespace detail {

template <class P, class T>
void assign_field(P& point, const PointMember<P, T>& member, const RawFieldValue& raw) noexcept {
  point.*(member.member) = std::bit_cast<T>(raw_field_bits<sizeof(T)>(raw));
}

template <class P, std::size_t... I>
P point_from_fields(const RawFields<sizeof...(I)>& raw, std::index_sequence<I...>) noexcept {
  constexpr auto members = P::members();
  P point{};
  (assign_field(point, std::get<I>(members), raw[I]), ...);
  return point;
}

}  // namespace detail

/// The one conversion of every point type: field by field in layout order,
/// each raw value read with the size of the member's element and its bit
/// pattern copied into the member, whatever the element type.
template <class P>
P point_from_fields(const RawFields<field_count_v<P>>& raw) noexcept {
  return detail::point_from_fields<P>(raw, std::make_index_sequence<field_count_v<P>>{});
}

/// True when a member of `P` holds a float64 element.
template <class P>
constexpr bool has_float64_field() noexcept {
  return std::apply([](auto... member) { return ((member_size(member) == 8) || ...); },
                    P::members());
}

/// Builds one field entry of a layout description from a member.
template <class P, class T>
constexpr FieldEntry layout_field_map(const PointMember<P, T>& member) noexcept {
  return FieldEntry{member.name, element_type_of<T>(), sizeof(T)};
}

/// The layout description of a point type: its fields in layout order; types
/// with a float64 field (always the last) have 8 bytes of padding before x
/// and 16 after that field.
template <class P>
PointLayout point_layout() {
  constexpr bool padded = has_float64_field<P>();
  PointLayout layout;
  if constexpr (padded) layout.emplace_back(PaddingEntry{8});
  std::apply([&](auto... member) { (layout.emplace_back(layout_field_map(member)), ...); },
             P::members());
  if constexpr (padded) layout.emplace_back(PaddingEntry{16});
  return layout;
}

}  // namespace tavrine_core
