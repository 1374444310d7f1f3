#pragma once

// The synthetic cloud layout into which arrays and lists of points are packed:
// 20 bytes per point, little-endian, the layout of OusterPointI:
// x, y, z, intensity (32-bit floats) and t (unsigned 32-bit, nanoseconds after
// the header stamp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "brisel/messages.hpp"

namespace tavrine_py {

inline constexpr std::uint32_t kRecordBytes = 20;

/// The most points whose records keep width and row step within 32 bits.
inline constexpr std::size_t kMaxSyntheticPoints = UINT32_MAX / kRecordBytes;

/// One point before packing.
struct SyntheticPoint {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float intensity = 0.0f;
  std::uint32_t t = 0;
};

/// Writes the 20-byte record of `point` at `out`.
void write_record(std::uint8_t* out, const SyntheticPoint& point) noexcept;

/// A 32-bit float time to unsigned 32 bits with saturation: NaN and values
/// below 0 give 0, values above 4294967040 (the largest float below 2^32) give
/// 4294967295, anything else is truncated toward zero.
std::uint32_t saturate_time(float t) noexcept;

/// The same for a double: clamped to [0, 4294967295] and truncated, NaN 0.
std::uint32_t saturate_time(double t) noexcept;

/// The nearest 32-bit float of a double (±inf beyond the float range).
float narrow_to_float(double value) noexcept;

/// Packs `rows` rows of 3, 4 or 5 native 32-bit floats into records: x, y, z,
/// then t (4 columns) or intensity and t (5 columns), t saturated as above.
/// Element (i, j) is read at data + i·row_stride + j·column_stride (bytes,
/// any sign), so every memory layout of an array works.
std::vector<std::uint8_t> pack_float_rows(const char* data, std::size_t rows, int columns,
                                          std::intptr_t row_stride, std::intptr_t column_stride);

/// The cloud of `count` packed records (`data` holds 20 × count bytes) with
/// the synthetic fields: height 1, width count, little-endian, dense, empty
/// frame id. Precondition: count ≤ kMaxSyntheticPoints.
brisel::PointCloud2Message synthetic_cloud(brisel::Stamp stamp, std::size_t count,
                                           std::vector<std::uint8_t> data);

}  // namespace tavrine_py
