#pragma once

// The PointCloud2 field reader: finds the fields of a point type in a cloud by
// exact name, checks that the cloud's sizes hold together, and converts each
// point from its raw bytes, honouring the cloud's byte order.
//
// Everything that depends on the cloud rather than on the point (field
// offsets, declared sizes, byte order) is resolved once in `create`, so that
// `read` does only the copies and byte swaps of one point.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "tavrine_core/point_types.hpp"

namespace tavrine_core {

/// One field descriptor of a PointCloud2 cloud.
struct PointField {
  static constexpr std::uint8_t kInt8 = 1;
  static constexpr std::uint8_t kUint8 = 2;
  static constexpr std::uint8_t kInt16 = 3;
  static constexpr std::uint8_t kUint16 = 4;
  static constexpr std::uint8_t kInt32 = 5;
  static constexpr std::uint8_t kUint32 = 6;
  static constexpr std::uint8_t kFloat32 = 7;
  static constexpr std::uint8_t kFloat64 = 8;

  std::string name;           ///< matched exactly (case-sensitive)
  std::uint32_t offset = 0;   ///< bytes from the start of a point record
  std::uint8_t datatype = 0;  ///< one of the codes above
  std::uint32_t count = 1;    ///< number of elements; not read
};

/// Bytes one element of a declared datatype occupies (1, 2, 4 or 8); 0 for a
/// code the reader does not know.
constexpr std::size_t datatype_size(std::uint8_t datatype) noexcept {
  switch (datatype) {
    case PointField::kInt8:
    case PointField::kUint8: return 1;
    case PointField::kInt16:
    case PointField::kUint16: return 2;
    case PointField::kInt32:
    case PointField::kUint32:
    case PointField::kFloat32: return 4;
    case PointField::kFloat64: return 8;
    default: return 0;
  }
}

/// What the reader needs of one cloud. Borrows the field list and the data;
/// both must outlive the view and any reader made from it.
struct PointCloudView {
  std::span<const PointField> fields;
  bool is_bigendian = false;
  std::uint32_t width = 0;       ///< points per row
  std::uint32_t height = 0;      ///< rows
  std::uint32_t point_step = 0;  ///< bytes per point record
  std::span<const std::uint8_t> data;
};

/// Where one field of a point type lies in each point record of a cloud.
struct FieldSlot {
  std::size_t offset = 0;     ///< bytes from the start of the record
  std::size_t size = 0;       ///< bytes of the declared datatype: 1, 2, 4 or 8
  std::uint8_t datatype = 0;  ///< declared datatype code
};

/// Finds every field entry of `layout` in the cloud's field list (the first
/// field of that exact name; other fields and their order do not matter) and
/// writes its slot to `slots`, in layout order without the padding. Then
/// checks that every declared datatype is known, that the data length is
/// width × height × point_step, and that every field lies within point_step.
/// Returns the number of points, width × height.
/// Errors: "Some fields are not found in the message: [\"a\", \"b\"]" naming
/// every missing field in layout order, or a message for the first failed
/// check. Preconditions: `slots` has one entry per field entry of `layout`.
platform::Result<std::size_t> locate_fields(const PointLayout& layout, const PointCloudView& cloud,
                                            std::span<FieldSlot> slots);

/// Reads the points of one cloud as the point type `P`. Holds pointers into
/// the cloud's data; the cloud must outlive the reader. `read` is const and
/// may run on many threads at once.
template <class P>
class FieldReader {
 public:
  static constexpr std::size_t kFieldCount = field_count_v<P>;

  /// Resolves the fields of `P` in the cloud; fails as `locate_fields`.
  static platform::Result<FieldReader> create(const PointCloudView& cloud) {
    FieldReader reader;
    auto count = locate_fields(point_layout<P>(), cloud, reader.slots_);
    if (!count.ok()) return std::move(count).error();
    reader.data_ = cloud.data.data();
    reader.count_ = *count;
    reader.point_step_ = cloud.point_step;
    reader.big_endian_ = cloud.is_bigendian;
    reader.declared_as_elements_ = reader.sizes_match(std::make_index_sequence<kFieldCount>{});
    return reader;
  }

  /// Number of points, width × height.
  std::size_t size() const noexcept { return count_; }

  /// The raw field values of point `index`, in layout order.
  /// Preconditions: index < size().
  RawFields<kFieldCount> raw_fields(std::size_t index) const noexcept {
    const std::uint8_t* record = data_ + index * point_step_;
    RawFields<kFieldCount> raw{};
    for (std::size_t k = 0; k < kFieldCount; ++k) {
      raw[k].big_endian = big_endian_;
      raw[k].datatype = slots_[k].datatype;
      copy_declared(raw[k].bytes.data(), record + slots_[k].offset, slots_[k].size);
    }
    return raw;
  }

  /// Point `index` converted to `P`. Preconditions: index < size().
  P read(std::size_t index) const noexcept {
    if (declared_as_elements_) return point_from_fields<P>(raw_fields_as_elements(index));
    return point_from_fields<P>(raw_fields(index));
  }

 private:
  FieldReader() = default;

  template <std::size_t... I>
  bool sizes_match(std::index_sequence<I...>) const noexcept {
    constexpr auto members = P::members();
    return ((slots_[I].size == member_size(std::get<I>(members))) && ...);
  }

  // The common case, every field declared with its element's size: the same
  // raw values as raw_fields, with sizes known at compile time.
  RawFields<kFieldCount> raw_fields_as_elements(std::size_t index) const noexcept {
    return raw_fields_as_elements(index, std::make_index_sequence<kFieldCount>{});
  }
  template <std::size_t... I>
  RawFields<kFieldCount> raw_fields_as_elements(std::size_t index,
                                                std::index_sequence<I...>) const noexcept {
    constexpr auto members = P::members();
    const std::uint8_t* record = data_ + index * point_step_;
    RawFields<kFieldCount> raw{};
    ((raw[I].big_endian = big_endian_, raw[I].datatype = slots_[I].datatype,
      std::memcpy(raw[I].bytes.data(), record + slots_[I].offset,
                  member_size(std::get<I>(members)))),
     ...);
    return raw;
  }

  // One fixed-size copy per declared size, so that each is a single load.
  static void copy_declared(std::uint8_t* out, const std::uint8_t* in, std::size_t size) noexcept {
    switch (size) {
      case 1: std::memcpy(out, in, 1); break;
      case 2: std::memcpy(out, in, 2); break;
      case 4: std::memcpy(out, in, 4); break;
      default: std::memcpy(out, in, 8); break;
    }
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t count_ = 0;
  std::size_t point_step_ = 0;
  bool big_endian_ = false;
  bool declared_as_elements_ = false;
  std::array<FieldSlot, kFieldCount> slots_{};
};

}  // namespace tavrine_core
