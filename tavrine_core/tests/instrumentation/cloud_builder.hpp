#pragma once

// Builds small PointCloud2 clouds for the field reader tests: fields are
// declared with their offsets and datatypes, values are written as raw bytes
// in the cloud's byte order.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tavrine_core/field_reader.hpp"

namespace tavrine_core::testing {

class CloudBuilder {
 public:
  CloudBuilder(std::uint32_t width, std::uint32_t point_step, bool big_endian = false)
      : width_(width),
        point_step_(point_step),
        big_endian_(big_endian),
        data_(std::size_t{width} * point_step, 0) {}

  CloudBuilder& field(std::string name, std::uint32_t offset, std::uint8_t datatype) {
    fields_.push_back(PointField{std::move(name), offset, datatype, 1});
    return *this;
  }

  /// Writes the bytes of `value` at the field's offset of point `index`, most
  /// significant byte first when the cloud is big-endian.
  template <class T>
  CloudBuilder& put(std::size_t index, std::uint32_t offset, T value) {
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if (big_endian_) std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(data_.data() + index * point_step_ + offset, bytes, sizeof(T));
    return *this;
  }

  /// Writes raw bytes as they are, whatever the byte order.
  CloudBuilder& put_bytes(std::size_t index, std::uint32_t offset,
                          std::vector<std::uint8_t> bytes) {
    std::memcpy(data_.data() + index * point_step_ + offset, bytes.data(), bytes.size());
    return *this;
  }

  std::vector<std::uint8_t>& data() { return data_; }

  PointCloudView view() const {
    return PointCloudView{fields_, big_endian_, width_, 1, point_step_, data_};
  }

 private:
  std::uint32_t width_;
  std::uint32_t point_step_;
  bool big_endian_;
  std::vector<PointField> fields_;
  std::vector<std::uint8_t> data_;
};

}  // namespace tavrine_core::testing
