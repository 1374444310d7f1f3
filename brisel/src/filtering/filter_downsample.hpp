#pragma once

// One cloud from PointCloud2 bytes to a scan: vendor conversion, point
// filter and voxel-medoid downsampling.

#include <optional>
#include <vector>

#include "brisel/messages.hpp"
#include "filtering/voxel_downsample.hpp"
#include "platform/error.hpp"
#include "tavrine_core/setting_enums.hpp"
#include "tavrine_core/settings.hpp"
#include "tavrine_core/timing.hpp"

namespace brisel {

/// The filtering thread's working lists, kept from cloud to cloud so that
/// their storage is reused.
struct FilterWork {
  std::vector<ScanPoint> points;  ///< the full filtered cloud
  std::vector<KeyedPoint> keyed;
  std::vector<std::size_t> passed;  ///< points passed per chunk of the conversion
  std::vector<float> times;         ///< the point times, sorted, of a scan spread too wide
};

/// Converts `cloud` with the point type of `vendor` (first the type with
/// intensity; when only the intensity field is missing, the type without),
/// filters it, drops the points outside the scan's time window
/// (keep_scan_time_window) and downsamples it. Returns the payload, no payload when the scan
/// has no usable points (none passed the filter, or the latest time of a
/// timed vendor is not above 0), or the reader's error for a cloud that
/// cannot be read. When points passed but no time measured from the header
/// stamp lies after it, it also logs a Warn naming the likely cause (the
/// header stamped at the sweep's end), debounced under the key
/// "pointcloud_no_time_after_stamp". Records its spans in `timing`.
platform::Result<std::optional<ScanPayload>> filter_downsample(
    const PointCloud2Message& cloud, const tavrine_core::PreprocessingSettings& settings,
    tavrine_core::LidarVendor vendor, tavrine_core::TimingSet& timing, FilterWork& work);

}  // namespace brisel
