/*
 * Packs points into fixed 20-byte records and wraps them in a cloud message. pack_float_rows()
 * reads each strided row into a SyntheticPoint, saturates its time and lets write_record() lay out
 * the bytes; synthetic_cloud() then takes over such a buffer and describes it. The offsets in
 * write_record() and in the field table must agree, or readers of the message would pick up the
 * wrong bytes.
 */
#include "point_records.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tavrine_py {
namespace {

constexpr std::uint8_t kFloat32 = brisel::PointField::kFloat32;
constexpr std::uint8_t kUint32 = brisel::PointField::kUint32;

template <class T>
void put_little_endian(std::uint8_t* out, T value) noexcept {
  // bit_cast compiles only for 4-byte types, which matches the four bytes written; 1.0f has the
  // bits 0x3F800000 and is stored as 00 00 80 3F.
  auto bits = std::bit_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(bits & 0xFFu);
    bits >>= 8;
  }
}

}  // namespace

void write_record(std::uint8_t* record, const SyntheticPoint& point) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(record + 0, &point.x, 4);
    std::memcpy(record + 4, &point.y, 4);
    std::memcpy(record + 8, &point.z, 4);
    std::memcpy(record + 12, &point.intensity, 4);
    std::memcpy(record + 16, &point.t, 4);
  } else {
    put_little_endian(record + 0, point.x);
    put_little_endian(record + 4, point.y);
    put_little_endian(record + 8, point.z);
    put_little_endian(record + 12, point.intensity);
    put_little_endian(record + 16, point.t);
  }
}

std::uint32_t saturate_time(float t) noexcept {
  // 4294967040 is the largest float below 2^32; every float in (0, it] fits.
  constexpr float kLargest = 4294967040.0f;
  if (!(t > 0.0f)) return 0;  // NaN, negative and zero
  // Converting a float of 2^32 or more to 32 bits is undefined, so it is caught before the cast.
  // The next float after kLargest is 2^32 itself, which gives 4294967295.
  if (t > kLargest) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(t);
}

std::uint32_t saturate_time(double t) noexcept {
  constexpr double kMax = 4294967295.0;
  if (!(t > 0.0)) return 0;
  // A double holds 4294967295 exactly, so the limit needs no rounding: 4294967294.7 still
  // truncates to 4294967294.
  if (t >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(t);
}

float narrow_to_float(double value) noexcept {
  // Round to nearest: from FLT_MAX plus half its last step (2^103) on, the
  // nearest float is infinity (the tie goes to the even neighbour, 2^128).
  const double edge = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
  // NaN and infinities skip this branch and keep their kind in the plain cast.
  if (std::isfinite(value) && std::fabs(value) >= edge) {
    const float inf = std::numeric_limits<float>::infinity();
    return value < 0.0 ? -inf : inf;
  }
  return static_cast<float>(value);
}

std::vector<std::uint8_t> pack_float_rows(const char* data, std::size_t rows, int columns,
                                          std::intptr_t row_stride, std::intptr_t column_stride) {
  std::vector<std::uint8_t> out(rows * kRecordBytes);
  auto value = [&](const char* row, int column) {
    float v;
    // Copying the bytes avoids a misaligned float read, since the strides may put an element at
    // any address.
    std::memcpy(&v, row + column * column_stride, sizeof v);
    return v;
  };
  for (std::size_t i = 0; i < rows; ++i) {
    // Only addresses of real elements are formed, whatever the strides' signs.
    const char* row = data + static_cast<std::intptr_t>(i) * row_stride;
    SyntheticPoint p;
    p.x = value(row, 0);
    p.y = value(row, 1);
    p.z = value(row, 2);
    // The fourth column is time here but intensity in the five-column form. Whatever a row lacks
    // stays 0 from the defaults of SyntheticPoint.
    if (columns == 4) p.t = saturate_time(value(row, 3));
    if (columns == 5) {
      p.intensity = value(row, 3);
      p.t = saturate_time(value(row, 4));
    }
    write_record(out.data() + i * kRecordBytes, p);
  }
  return out;
}

brisel::PointCloud2Message synthetic_cloud(brisel::Stamp stamp, std::size_t count,
                                           std::vector<std::uint8_t> data) {
  brisel::PointCloud2Message msg;
  msg.stamp = stamp;
  msg.height = 1;
  msg.width = static_cast<std::uint32_t>(count);
  msg.fields = {
      {"x", 0, kFloat32, 1},          {"y", 4, kFloat32, 1}, {"z", 8, kFloat32, 1},
      {"intensity", 12, kFloat32, 1}, {"t", 16, kUint32, 1},
  };
  msg.is_bigendian = false;
  msg.point_step = kRecordBytes;
  // At the largest allowed count, 214748364, this is 4294967280, which still fits; a larger count
  // would be cut short by the cast.
  msg.row_step = static_cast<std::uint32_t>(count * kRecordBytes);
  msg.data = std::move(data);
  msg.is_dense = true;
  return msg;
}

}  // namespace tavrine_py
