#include "filtering/filter_downsample.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "filtering/convert_points.hpp"
#include "filtering/time_window.hpp"
#include "filtering/vendor_rules.hpp"
#include "platform/log.hpp"
#include "tavrine_core/field_reader.hpp"
#include "tavrine_core/log_debouncer.hpp"
#include "tavrine_core/point_types.hpp"

namespace brisel {
namespace {

using Outcome = platform::Result<std::optional<ScanPayload>>;

constexpr const char* kTarget = "brisel";

// A timed cloud whose points passed the filters, none of them with a time
// after the header stamp: the scan has no span to deskew over. The usual
// cause is a driver that stamps the header at the end of the sweep.
void warn_no_time_after_stamp() {
  if (tavrine_core::should_log("pointcloud_no_time_after_stamp")) {
    platform::log::warn(kTarget,
                        "Pointcloud dropped: no point time lies after the header stamp. The header "
                        "is likely stamped at the end of the sweep, as some drivers do by default, "
                        "so every point time lies at or before it; stamp it at the sweep's start.");
  }
}

// Whether the reader's error says that the intensity field is missing: the
// missing-field list names "intensity", or the vendor's own intensity field.
bool intensity_missing(const std::string& message, std::string_view field) {
  if (message.find("Some fields") == std::string::npos) return false;
  if (message.find("intensity") != std::string::npos) return true;
  std::string quoted;
  quoted.append("\"").append(field).append("\"");
  return message.find(quoted) != std::string::npos;
}

// Time on the vendor's own axis: point times are kept relative to `base`.
double absolute_time(double base, const ScanPoint& point) {
  return base + static_cast<double>(point.time);
}

// Steps 3 to 7 for one point type P of the vendor's pair `Types`.
template <class Types, class P>
Outcome filter_downsample_as(const PointCloud2Message& cloud,
                             const tavrine_core::PreprocessingSettings& settings,
                             tavrine_core::TimingSet& timing, FilterWork& work) {
  using Rule = VendorRule<Types>;
  const tavrine_core::PointCloudView view{cloud.fields, cloud.is_bigendian, cloud.width,
                                          cloud.height, cloud.point_step,   cloud.data};
  auto reader = tavrine_core::FieldReader<P>::create(view);
  if (!reader.ok()) return std::move(reader).error();
  const std::size_t n = reader->size();

  constexpr bool kTimed = Rule::kOrigin != TimeOrigin::None;
  const double stamp = cloud.stamp.seconds();
  // Vendors with absolute per-point time: the header stamp is subtracted from
  // every point time; for Robosense it travels beside the scan instead.
  const double convert_base =
      Rule::kOrigin == TimeOrigin::HeaderClamp || Rule::kOrigin == TimeOrigin::Absolute ? stamp
                                                                                        : 0.0;
  const double time_base = Rule::kOrigin == TimeOrigin::Absolute ? stamp : 0.0;

  std::vector<ScanPoint> downsampled;
  downsampled.reserve(n);

  // When the full cloud is carried, a timed cloud stored as rows of a
  // spinning sensor's beams is converted column after column, in the order
  // of its times, which the time sort of the full cloud then only has to
  // finish within each column (reading by column costs more than reading by
  // row, so a cloud not carried keeps its own order). The order of the point
  // list shows nowhere else: the full cloud leaves sorted by time and the
  // keyed list is sorted by a total order; only the thinning by point_skip
  // counts positions in the cloud's own order. A column of more rows than a
  // conversion chunk holds would need per-thread room to match, so such a
  // cloud keeps its own order too.
  const bool by_column = kTimed && settings.bypass_output_downsample && settings.point_skip <= 1 &&
                         cloud.height > 1 && cloud.height <= kConvertChunk;
  timing.start("filter_downsample/bypass_filter_map");
  convert_all_points<Types>(*reader, settings.filter, convert_base, work.passed, work.points,
                            by_column ? std::size_t{cloud.width} : 0);
  if (auto status = timing.stop("filter_downsample/bypass_filter_map"); !status) {
    return std::move(status).error();
  }
  if constexpr (kTimed) keep_scan_time_window(work.points, work.times);

  std::optional<std::vector<ScanPoint>> full;
  if (settings.bypass_output_downsample) {
    auto status = keyed_and_bypass_downsample(work.points, settings.point_skip, settings.leaf_size,
                                              work.keyed, downsampled, kTimed, timing);
    if (!status) return std::move(status).error();
    full = std::move(work.points);
    work.points = {};
  } else {
    auto status = keyed_downsample(work.points, settings.point_skip, settings.leaf_size, work.keyed,
                                   downsampled, kTimed, timing);
    if (!status) return std::move(status).error();
  }

  // The first list that makes the scan usable gives its time span; both are
  // in time order when timed, so first and last are the extremes.
  const std::vector<ScanPoint>* span_list = nullptr;
  const auto usable = [&](const std::vector<ScanPoint>& list) {
    return !list.empty() && absolute_time(time_base, list.back()) > 0.0;
  };
  if (!kTimed && !downsampled.empty()) {
    span_list = nullptr;
  } else if (kTimed && usable(downsampled)) {
    span_list = &downsampled;
  } else if (kTimed && full && usable(*full)) {
    span_list = &*full;
  } else {
    // Robosense times are absolute, not measured from the header stamp: the
    // stamp's place in the sweep cannot make them unusable.
    const bool passed = !downsampled.empty() || (full && !full->empty());
    if (kTimed && Rule::kOrigin != TimeOrigin::Absolute && passed) warn_no_time_after_stamp();
    return std::optional<ScanPayload>();
  }

  ScanPayload payload;
  if (span_list != nullptr) {
    payload.min_time = absolute_time(time_base, span_list->front());
    payload.max_time = absolute_time(time_base, span_list->back());
  }
  payload.time_base = time_base;
  payload.points = std::move(downsampled);
  payload.full_cloud = std::move(full);
  payload.frame_id = cloud.frame_id;
  payload.stamp_sec = cloud.stamp.sec;
  payload.stamp_nanosec = cloud.stamp.nanosec;
  return std::optional<ScanPayload>(std::move(payload));
}

}  // namespace

platform::Result<std::optional<ScanPayload>> filter_downsample(
    const PointCloud2Message& cloud, const tavrine_core::PreprocessingSettings& settings,
    tavrine_core::LidarVendor vendor, tavrine_core::TimingSet& timing, FilterWork& work) {
  return tavrine_core::visit_vendor_point_types(vendor, [&]<class Types>() -> Outcome {
    Outcome first =
        filter_downsample_as<Types, typename Types::with_intensity>(cloud, settings, timing, work);
    if (first.ok() ||
        !intensity_missing(first.error().message(), VendorRule<Types>::kIntensityField)) {
      return first;
    }
    return filter_downsample_as<Types, typename Types::without_intensity>(cloud, settings, timing,
                                                                          work);
  });
}

}  // namespace brisel
