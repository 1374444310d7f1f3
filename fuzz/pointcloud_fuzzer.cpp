// A PointCloud2 cloud through the field reader and through the vendor
// conversion, point filter and downsampling behind it.
//
// Input: a header read front to back (missing bytes read as zero), then the
// point data. The header picks the vendor, the settings (within what the
// settings loader can produce), the stamp and the field list: either the
// vendor's own layout with one field optionally altered, or a free list. The
// cloud's width normally makes the data length match; a flag takes it from the
// header instead, so that the size checks are reached with any value.
//
// Checks: the reader's point count is width × height and fits the data; every
// point it reads lies within the data (AddressSanitizer); a payload holds only
// points with finite coordinates and time, no more than the cloud had, in time
// order for vendors with per-point time, with a time span that is not reversed.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brisel/messages.hpp"
#include "filter_test_support.hpp"
#include "filtering/filter_downsample.hpp"
#include "fuzz_support.hpp"
#include "tavrine_core/field_reader.hpp"
#include "tavrine_core/point_types.hpp"

namespace {

using tavrine_fuzz::fail;

using brisel::PointCloud2Message;
using brisel::ScanPoint;
using brisel::testing::open_filter;
using tavrine_core::PointField;

// Sequential reader of the header; past the end every value reads as zero.
class Header {
 public:
  Header(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <class T>
  T read() {
    T value{};
    std::uint8_t bytes[sizeof(T)] = {};
    const std::size_t n = std::min(sizeof(T), size_ - pos_);
    std::memcpy(bytes, data_ + pos_, n);
    pos_ += n;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }
  std::uint8_t byte() { return read<std::uint8_t>(); }
  bool flag() { return (byte() & 1) != 0; }
  // A float as the loader can produce it: anything but NaN.
  float bound(float if_nan) {
    const float v = read<float>();
    return std::isnan(v) ? if_nan : v;
  }
  float finite(float if_not) {
    const float v = read<float>();
    return std::isfinite(v) ? v : if_not;
  }
  std::span<const std::uint8_t> rest() const { return {data_ + pos_, size_ - pos_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

constexpr float kInf = std::numeric_limits<float>::infinity();

tavrine_core::FilterConfig read_filter(Header& h) {
  tavrine_core::FilterConfig f = open_filter();
  for (int axis = 0; axis < 3; ++axis) {
    f.box_min[axis] = h.bound(-kInf);
    f.box_max[axis] = h.bound(kInf);
  }
  f.distance_min = h.bound(0.0f);
  f.distance_max = h.bound(kInf);
  f.fov_from = h.bound(-3.1415927f);
  f.fov_to = h.bound(3.1415927f);
  f.fov_forward = {h.finite(1.0f), h.finite(0.0f)};
  f.intensity_min = h.bound(-kInf);
  f.intensity_max = h.bound(kInf);
  const std::uint8_t flags = h.byte();
  f.box_invert = (flags & 1) != 0;
  f.distance_invert = (flags & 2) != 0;
  f.fov_enable = (flags & 4) != 0;
  f.fov_invert = (flags & 8) != 0;
  f.intensity_invert = (flags & 16) != 0;
  f.polygon_invert = (flags & 32) != 0;
  const int vertices = h.byte() % 8;
  if (vertices > 0) {
    f.polygon.emplace();
    for (int i = 0; i < vertices; ++i) f.polygon->emplace_back(h.finite(0.0f), h.finite(0.0f));
  }
  return f;
}

float read_leaf(Header& h) {
  switch (h.byte() % 8) {
    case 0: return 1.0f;
    case 1: return 0.5f;
    case 2: return 0.1f;
    case 3: return 0.0f;  // a positive product can round to zero
    case 4: return std::numeric_limits<float>::denorm_min();
    case 5: return kInf;  // or past the float range
    case 6: return std::numeric_limits<float>::max();
    default: return std::fabs(h.bound(1.0f));
  }
}

std::uint8_t datatype_of(tavrine_core::ElementType type) {
  switch (type) {
    case tavrine_core::ElementType::Float64: return PointField::kFloat64;
    case tavrine_core::ElementType::Uint32: return PointField::kUint32;
    case tavrine_core::ElementType::Uint8: return PointField::kUint8;
    case tavrine_core::ElementType::Float32: break;
  }
  return PointField::kFloat32;
}

// The fields of `P` back to back with their own datatypes; returns the bytes
// one point takes.
template <class P>
std::uint32_t own_layout(std::vector<PointField>& fields) {
  std::uint32_t offset = 0;
  for (const tavrine_core::LayoutEntry& entry : tavrine_core::point_layout<P>()) {
    if (const auto* field = std::get_if<tavrine_core::FieldEntry>(&entry)) {
      fields.push_back(PointField{std::string(field->name), offset, datatype_of(field->type), 1});
      offset += static_cast<std::uint32_t>(field->size);
    }
  }
  return offset;
}

const char* const kNames[] = {
    "x",  "y", "z", "intensity", "time", "t", "timestamp", "point_time_offset",
    "ts", "i", "X", "",          "x "};

std::uint32_t read_fields(Header& h, tavrine_core::LidarVendor vendor,
                          std::vector<PointField>& fields) {
  const std::uint8_t mode = h.byte();
  if ((mode & 1) == 0) {
    const bool with_intensity = (mode & 2) == 0;
    const std::uint32_t step =
        tavrine_core::visit_vendor_point_types(vendor, [&]<class Types>() -> std::uint32_t {
          if (with_intensity) return own_layout<typename Types::with_intensity>(fields);
          return own_layout<typename Types::without_intensity>(fields);
        });
    // One field altered: its name, offset or datatype.
    const std::uint8_t which = h.byte();
    const std::uint8_t what = h.byte();
    const std::uint32_t value = h.read<std::uint32_t>();
    if (which < fields.size()) {
      PointField& field = fields[which];
      switch (what % 4) {
        case 0: break;
        case 1: field.name = kNames[value % std::size(kNames)]; break;
        case 2: field.offset = value; break;
        default: field.datatype = static_cast<std::uint8_t>(value % 10); break;
      }
    }
    return step;
  }
  const int count = h.byte() % 9;
  for (int k = 0; k < count; ++k) {
    PointField field;
    field.name = kNames[h.byte() % std::size(kNames)];
    field.offset = h.byte();
    if (field.offset == 0xff) field.offset = h.read<std::uint32_t>();
    field.datatype = static_cast<std::uint8_t>(h.byte() % 10);
    fields.push_back(field);
  }
  return h.byte();
}

PointCloud2Message read_cloud(Header& h, tavrine_core::LidarVendor vendor) {
  PointCloud2Message cloud;
  cloud.stamp.sec = h.read<std::int32_t>();
  cloud.stamp.nanosec = h.read<std::uint32_t>();
  cloud.frame_id = "lidar";
  cloud.is_bigendian = h.flag();
  cloud.point_step = read_fields(h, vendor, cloud.fields);
  const std::uint8_t sizes = h.byte();
  if ((sizes & 1) != 0) cloud.point_step = h.read<std::uint32_t>();
  const bool free_size = (sizes & 2) != 0;
  cloud.height = free_size ? h.read<std::uint32_t>() : 1u + (sizes >> 2) % 4u;
  const std::uint32_t free_width = free_size ? h.read<std::uint32_t>() : 0;
  const std::span<const std::uint8_t> rest = h.rest();
  if (free_size) {
    cloud.width = free_width;
    cloud.data.assign(rest.begin(), rest.end());
  } else {
    const std::uint64_t row = std::uint64_t{cloud.height} * cloud.point_step;
    const std::uint64_t rows = row == 0 ? 0 : rest.size() / row;
    cloud.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, 0xffffffffu));
    cloud.data.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(cloud.width * row));
  }
  return cloud;
}

// The reader alone, for the vendor's type with intensity: its count and every
// point it reads.
template <class P>
void check_reader(const PointCloud2Message& cloud) {
  const tavrine_core::PointCloudView view{cloud.fields, cloud.is_bigendian, cloud.width,
                                          cloud.height, cloud.point_step,   cloud.data};
  auto reader = tavrine_core::FieldReader<P>::create(view);
  if (!reader.ok()) {
    if (reader.error().message().empty()) fail("reader error without a message");
    return;
  }
  const std::uint64_t n = std::uint64_t{cloud.width} * cloud.height;
  if (reader->size() != n) fail("reader count is not width x height");
  if (cloud.data.size() != n * cloud.point_step) fail("reader accepted a wrong data length");
  volatile float sink = 0.0f;
  for (std::size_t i = 0; i < reader->size(); ++i) sink = sink + reader->read(i).x;
}

bool finite_point(const ScanPoint& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(p.time);
}

void check_payload(const brisel::ScanPayload& payload, std::size_t cloud_points, bool timed,
                   bool bypass) {
  const std::vector<ScanPoint>& points = payload.points;
  if (points.size() > cloud_points) fail("more points out than in");
  for (const ScanPoint& p : points) {
    if (!finite_point(p)) fail("downsampled point not finite");
  }
  if (bypass != payload.full_cloud.has_value()) fail("full cloud carried against the setting");
  if (payload.full_cloud) {
    const std::vector<ScanPoint>& full = *payload.full_cloud;
    if (full.size() > cloud_points) fail("full cloud larger than the cloud");
    if (full.size() < points.size()) fail("full cloud smaller than the downsampled scan");
    for (const ScanPoint& p : full) {
      if (!finite_point(p)) fail("full-cloud point not finite");
    }
  }
  if (!timed) return;
  const auto by_time = [](const ScanPoint& a, const ScanPoint& b) { return a.time < b.time; };
  if (!std::is_sorted(points.begin(), points.end(), by_time)) fail("scan not in time order");
  if (!(payload.min_time <= payload.max_time)) fail("time span reversed");
  if (payload.full_cloud &&
      !std::is_sorted(payload.full_cloud->begin(), payload.full_cloud->end(), by_time)) {
    fail("full cloud not in time order");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrine_fuzz::use_one_pool_thread();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Header h(data, size);
  const auto vendor = static_cast<tavrine_core::LidarVendor>(h.byte() % 9);
  tavrine_core::PreprocessingSettings settings;
  settings.vendor = vendor;
  const std::uint8_t flags = h.byte();
  settings.bypass_output_downsample = (flags & 1) != 0;
  settings.point_skip = (flags & 2) != 0 ? h.read<std::uint64_t>() : (flags >> 2) % 4u;
  settings.leaf_size = read_leaf(h);
  settings.filter = (flags & 0x40) != 0 ? read_filter(h) : open_filter();
  const PointCloud2Message cloud = read_cloud(h, vendor);

  tavrine_core::visit_vendor_point_types(
      vendor, [&]<class Types>() { check_reader<typename Types::with_intensity>(cloud); });

  tavrine_core::TimingSet timing;
  brisel::FilterWork work;
  auto result = brisel::filter_downsample(cloud, settings, vendor, timing, work);
  if (!result.ok()) {
    if (result.error().message().empty()) fail("error without a message");
    return 0;
  }
  if (*result) {
    const std::size_t n = std::size_t{cloud.width} * cloud.height;
    const bool timed = vendor != tavrine_core::LidarVendor::NoTimestamp;
    check_payload(**result, n, timed, settings.bypass_output_downsample);
  }
  return 0;
}
