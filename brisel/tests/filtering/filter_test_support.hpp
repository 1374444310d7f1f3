#pragma once

// Small helpers shared by the filtering tests: hand-built clouds and settings
// whose filter keeps every finite point.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brisel/messages.hpp"
#include "tavrine_core/settings.hpp"

namespace brisel::testing {

/// One field of a hand-built cloud.
struct FieldSpec {
  std::string name;
  std::uint8_t datatype;
};

/// A little-endian cloud of one row whose fields lie back to back in the
/// given order; `points` holds one value per field for each point, written
/// in the field's datatype.
inline PointCloud2Message make_cloud(const std::vector<FieldSpec>& fields,
                                     const std::vector<std::vector<double>>& points,
                                     Stamp stamp = {}) {
  PointCloud2Message cloud;
  cloud.stamp = stamp;
  cloud.frame_id = "lidar";
  std::uint32_t offset = 0;
  for (const FieldSpec& spec : fields) {
    cloud.fields.push_back(PointField{spec.name, offset, spec.datatype, 1});
    offset += static_cast<std::uint32_t>(tavrine_core::datatype_size(spec.datatype));
  }
  cloud.point_step = offset;
  cloud.height = 1;
  cloud.width = static_cast<std::uint32_t>(points.size());
  cloud.data.resize(points.size() * offset);
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      std::uint8_t* at = cloud.data.data() + i * offset + cloud.fields[k].offset;
      const double v = points[i][k];
      switch (fields[k].datatype) {
        case PointField::kFloat32: {
          const auto f = static_cast<float>(v);
          std::memcpy(at, &f, 4);
          break;
        }
        case PointField::kFloat64: std::memcpy(at, &v, 8); break;
        case PointField::kUint32: {
          const auto u = static_cast<std::uint32_t>(v);
          std::memcpy(at, &u, 4);
          break;
        }
        default: *at = static_cast<std::uint8_t>(v); break;
      }
    }
  }
  return cloud;
}

/// x, y, z as 32-bit floats followed by `rest`.
inline std::vector<FieldSpec> xyz_and(std::vector<FieldSpec> rest) {
  std::vector<FieldSpec> fields{
      {"x", PointField::kFloat32}, {"y", PointField::kFloat32}, {"z", PointField::kFloat32}};
  fields.insert(fields.end(), rest.begin(), rest.end());
  return fields;
}

/// A filter that keeps every finite point: open box, distance and intensity,
/// no field of view, no polygon.
inline tavrine_core::FilterConfig open_filter() {
  tavrine_core::FilterConfig filter;
  const float inf = INFINITY;
  filter.box_min = Eigen::Vector3f::Constant(-inf);
  filter.box_max = Eigen::Vector3f::Constant(inf);
  filter.distance_min = 0.0f;
  filter.distance_max = inf;
  filter.intensity_min = -inf;
  filter.intensity_max = inf;
  filter.fov_from = -3.14159265f;
  filter.fov_to = 3.14159265f;
  return filter;
}

/// Open filter, leaf 1 m, every point keyed, full cloud not carried.
inline tavrine_core::PreprocessingSettings open_settings() {
  tavrine_core::PreprocessingSettings settings;
  settings.filter = open_filter();
  settings.leaf_size = 1.0f;
  settings.point_skip = 1;
  return settings;
}

}  // namespace brisel::testing
