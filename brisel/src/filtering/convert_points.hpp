#pragma once

// Conversion of a cloud's points into ScanPoints: the vendor's time and
// intensity rules, then the point filter. Runs on the worker pool in chunks
// of consecutive indices whose results are joined in index order.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

#include "brisel/messages.hpp"
#include "filtering/point_filter.hpp"
#include "filtering/vendor_rules.hpp"
#include "platform/parallel.hpp"
#include "tavrine_core/field_reader.hpp"
#include "tavrine_core/settings.hpp"

namespace brisel {

/// Converts one point read as `P`, one of the vendor point types `Types`, by
/// the vendor's rule (VendorRule<Types>) and tests it with
/// the filter. Returns false for a dropped point: a time that is not finite
/// (NaN or infinite, in the field or once narrowed to 32 bits) or a point the
/// filter rejects. `base` is the header stamp in seconds, subtracted from the
/// times of vendors with absolute per-point time. On success `out` holds the
/// point with its time in seconds and its intensity as normalised × 255.
template <class Types, class P>
bool convert_point(const P& raw, double base, const tavrine_core::FilterConfig& filter,
                   ScanPoint& out) noexcept {
  using Rule = VendorRule<Types>;
  float time = 0.0f;
  if constexpr (Rule::kOrigin != TimeOrigin::None) {
    double t = Rule::time(raw);
    if (!std::isfinite(t)) return false;
    if constexpr (Rule::kOrigin == TimeOrigin::HeaderClamp) {
      t -= base;
      if (!(t >= 0.0)) t = 0.0;
    } else if constexpr (Rule::kOrigin == TimeOrigin::Absolute) {
      t -= base;
    }
    // A time beyond the single-precision range would become infinite.
    if (!(std::fabs(t) <= std::numeric_limits<float>::max())) return false;
    time = static_cast<float>(t);
  }
  float normalised = Rule::kMissingIntensity;
  if constexpr (std::is_same_v<P, typename Types::with_intensity>) {
    normalised = Rule::raw_intensity(raw) / Rule::kIntensityScale;
  }
  ScanPoint point{raw.x, raw.y, raw.z, normalised, time};
  if (!point_filter(point, filter)) return false;
  point.intensity = normalised * 255.0f;
  out = point;
  return true;
}

/// Writes the passing points of indices [begin, end) of `reader`, in index
/// order, to `out` (room for end - begin points) and returns how many passed.
/// Flattened: the reader, the vendor rule and the filter are inlined into the
/// loop, which makes no call per point.
template <class Types, class P>
[[gnu::flatten]] std::size_t convert_vendor_points(const tavrine_core::FieldReader<P>& reader,
                                                   std::size_t begin, std::size_t end,
                                                   const tavrine_core::FilterConfig& filter,
                                                   double base, ScanPoint* out) {
  std::size_t passed = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (convert_point<Types>(reader.read(i), base, filter, out[passed])) ++passed;
  }
  return passed;
}

/// As convert_vendor_points, for the points of columns [begin, end) of a
/// cloud of `rows` rows and `columns` columns stored row by row (point
/// index row · columns + column), written column after column: the order
/// in which a spinning sensor measures them, so that their times ascend.
/// The cloud is read row by row, as it lies in memory, into per-thread
/// room laid out by column (kept from call to call: `rows` · (end - begin)
/// points), which is then closed up into `out`.
template <class Types, class P>
[[gnu::flatten]] std::size_t convert_vendor_columns(const tavrine_core::FieldReader<P>& reader,
                                                    std::size_t rows, std::size_t columns,
                                                    std::size_t begin, std::size_t end,
                                                    const tavrine_core::FilterConfig& filter,
                                                    double base, ScanPoint* out) {
  thread_local std::vector<ScanPoint> converted;
  thread_local std::vector<unsigned char> kept;
  const std::size_t width = end - begin;
  converted.resize(width * rows);
  kept.resize(width * rows);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t first = row * columns + begin;
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t slot = k * rows + row;
      kept[slot] = convert_point<Types>(reader.read(first + k), base, filter, converted[slot]);
    }
  }
  std::size_t passed = 0;
  for (std::size_t slot = 0; slot < width * rows; ++slot) {
    if (kept[slot] != 0) out[passed++] = converted[slot];
  }
  return passed;
}

/// Points per chunk of the parallel conversion.
inline constexpr std::size_t kConvertChunk = 8192;

/// Converts every point of `reader` into `out` (emptied first; its storage is
/// kept), in index order whatever the scheduling, or, when `columns` is
/// above 0, column after column of a cloud stored row by row with that many
/// columns (convert_vendor_columns). Each chunk writes its passing points
/// where its own points begin, so that a cloud whose points all pass is
/// never moved; the gaps left by dropped points are closed afterwards.
/// `passed` is working storage kept from cloud to cloud.
template <class Types, class P>
void convert_all_points(const tavrine_core::FieldReader<P>& reader,
                        const tavrine_core::FilterConfig& filter, double base,
                        std::vector<std::size_t>& passed, std::vector<ScanPoint>& out,
                        std::size_t columns = 0) {
  const std::size_t n = reader.size();
  const std::size_t rows = columns > 0 ? n / columns : 0;
  // Chunk c holds the points from c · chunk on, whole columns when by column.
  const std::size_t chunk_columns = rows > 0 ? std::max<std::size_t>(1, kConvertChunk / rows) : 0;
  const std::size_t chunk = rows > 0 ? chunk_columns * rows : kConvertChunk;
  const std::size_t count = (n + chunk - 1) / chunk;
  out.clear();
  out.resize(n);
  passed.assign(count, 0);
  platform::parallel::for_each(count, [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    if (rows > 0) {
      const std::size_t first = c * chunk_columns;
      passed[c] = convert_vendor_columns<Types>(reader, rows, columns, first,
                                                std::min(columns, first + chunk_columns), filter,
                                                base, out.data() + begin);
    } else {
      passed[c] = convert_vendor_points<Types>(reader, begin, std::min(n, begin + chunk), filter,
                                               base, out.data() + begin);
    }
  });
  // Chunk c moves to the front, onto room that chunks before it have left,
  // so nothing is overwritten before it is read.
  std::size_t size = 0;
  for (std::size_t c = 0; c < count; ++c) {
    const auto first = out.begin() + static_cast<std::ptrdiff_t>(c * chunk);
    if (size != c * chunk) {
      std::copy(first, first + static_cast<std::ptrdiff_t>(passed[c]),
                out.begin() + static_cast<std::ptrdiff_t>(size));
    }
    size += passed[c];
  }
  out.resize(size);
}

}  // namespace brisel
