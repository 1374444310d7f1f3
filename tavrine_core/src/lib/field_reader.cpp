/*
 * Matches the fields a point layout wants against those a cloud message declares, and checks that
 * the message's sizes agree. Lookup comes first, then datatypes, then the data length, then each
 * field's fit within a point. On success the slots say where to read each field and the result is
 * the number of points.
 */
#include "tavrine_core/field_reader.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

namespace tavrine_core {
namespace {

// If a name occurs twice, the first field wins. The pointer aims into the caller's field list.
const PointField* find_field(std::span<const PointField> fields, std::string_view name) {
  for (const PointField& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// The list of missing names, as the retry without intensity expects it.
std::string missing_fields_message(const std::vector<std::string_view>& missing) {
  std::string text = "Some fields are not found in the message: [";
  for (std::size_t k = 0; k < missing.size(); ++k) {
    if (k > 0) text += ", ";
    text += '"';
    text += missing[k];
    text += '"';
  }
  text += ']';
  return text;
}

}  // namespace

// The slots span needs room for one slot per non-padding entry; its size is not checked. Slots may
// be partly written when an error is returned.
platform::Result<std::size_t> locate_fields(const PointLayout& layout, const PointCloudView& cloud,
                                            std::span<FieldSlot> slots) {
  std::vector<std::string_view> missing;
  std::vector<const PointField*> found;
  for (const LayoutEntry& entry : layout) {
    const auto* wanted = std::get_if<FieldEntry>(&entry);
    if (wanted == nullptr) continue;  // padding takes no part in the lookup
    const PointField* field = find_field(cloud.fields, wanted->name);
    if (field == nullptr) missing.push_back(wanted->name);
    // A null is stored too, but the check after the loop returns before it could be dereferenced.
    found.push_back(field);
  }
  if (!missing.empty()) return platform::Error(missing_fields_message(missing));

  for (std::size_t k = 0; k < found.size(); ++k) {
    const PointField& field = *found[k];
    const std::size_t size = datatype_size(field.datatype);
    if (size == 0) {
      return platform::Error(
          fmt::format("Field \"{}\" has unknown datatype {}", field.name, field.datatype));
    }
    // Slots follow the layout's order with padding left out: x, padding, y fills slots 0 and 1.
    slots[k] = FieldSlot{field.offset, size, field.datatype};
  }

  // Every product is checked, so that a crafted header yields this error and
  // never a read past the data.
  const std::uint64_t count = std::uint64_t{cloud.width} * cloud.height;
  std::uint64_t expected = 0;
  const bool overflow = __builtin_mul_overflow(count, std::uint64_t{cloud.point_step}, &expected);
  // On overflow the product holds a wrapped value that might equal the data size by chance, so the
  // flag is tested as well.
  if (overflow || expected != cloud.data.size()) {
    return platform::Error(
        fmt::format("Data length {} does not match width * height * point_step ({} * {} * {})",
                    cloud.data.size(), cloud.width, cloud.height, cloud.point_step));
  }
  for (std::size_t k = 0; k < found.size(); ++k) {
    // offset < 2^32 and size <= 8: the sum cannot overflow 64 bits.
    if (std::uint64_t{found[k]->offset} + slots[k].size > cloud.point_step) {
      return platform::Error(
          fmt::format("Field \"{}\" ({} bytes at offset {}) does not fit in point_step {}",
                      found[k]->name, slots[k].size, found[k]->offset, cloud.point_step));
    }
  }
  // Makes the cast below lossless; a target with a narrower size_t fails to build.
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  return static_cast<std::size_t>(count);
}

}  // namespace tavrine_core
