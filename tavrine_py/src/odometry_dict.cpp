/*
 * Turns one odometry record into entries of a Python dict supplied by the caller. Position,
 * orientation and velocities first pass through `to_base_link` with transforms prepared from the
 * settings, while covariances and points are copied from the record as they are. Small helpers
 * build each value as a new reference, and `insert` treats a null one as failure, so the first
 * error ends the conversion with the Python error set.
 */
#include "odometry_dict.hpp"

#include <cstddef>

#include "numpy_api.hpp"
#include "py_ref.hpp"

namespace tavrine_py {
namespace {

// Inserts `value` (a new reference, null on failure) under `key`.
bool insert(PyObject* dict, const char* key, Ref value) {
  // The dict takes its own reference, so `value` still releases the one it was given.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

Ref float_list(const double* values, std::size_t count) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return list;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    // Dropping the half-filled list is fine: its unset slots are null and are skipped on release.
    if (item == nullptr) return Ref();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list;
}

template <std::size_t N>
Ref float_list(const std::array<double, N>& values) {
  return float_list(values.data(), N);
}

// The explicit length keeps embedded zero bytes; text that is not valid UTF-8 gives null with the
// error set.
Ref text(const std::string& value) {
  return Ref(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

Ref points_array(const std::vector<brisel::ScanPoint>& points) {
  double* out = nullptr;
  // No points gives a 0 × 4 array, not None. The rows are contiguous, which lets `out` advance by
  // 4 per point.
  Ref array(numpy::new_float64_matrix(points.size(), 4, &out));
  if (!array) return array;
  for (const brisel::ScanPoint& p : points) {
    out[0] = p.x;
    out[1] = p.y;
    out[2] = p.z;
    out[3] = p.intensity;
    out += 4;
  }
  return array;
}

}  // namespace

BaseLinkTransforms base_link_transforms(const tavrine_core::Settings& settings) {
  BaseLinkTransforms out;
  out.q_b = settings.output.base_link_from_lidar_rotation;
  out.t_b = settings.output.base_link_from_lidar_translation;
  out.q_il = lidar_to_imu_rotation(settings.imu.from_lidar_rotation);
  return out;
}

// On false the dict may already hold some entries. A stamp of 12 s and 500000000 ns gives a
// timestamp of 0.5 + 12 = 12.5.
bool odometry_to_dict(PyObject* dict, const tavrine_reg::OdometryRecord& record,
                      const tavrine_core::Settings& settings,
                      const BaseLinkTransforms& transforms) {
  // Division first, then the sum, as the stamp's documented time value.
  const double seconds = record.stamp_nanosec / 1e9 + static_cast<double>(record.stamp_sec);
  if (!insert(dict, "timestamp_sec", Ref(PyLong_FromLong(record.stamp_sec))) ||
      !insert(dict, "timestamp_nanosec", Ref(PyLong_FromUnsignedLong(record.stamp_nanosec))) ||
      !insert(dict, "timestamp", Ref(PyFloat_FromDouble(seconds)))) {
    return false;
  }
  const BaseLinkState base = to_base_link(record, transforms);
  // A configured frame id, even an empty one, replaces the record's own.
  const std::string& frame_id =
      settings.output.base_link_frame_id ? *settings.output.base_link_frame_id : record.frame_id;
  return insert(dict, "frame_id", text(frame_id)) &&
         insert(dict, "position", float_list(base.position)) &&
         insert(dict, "orientation", float_list(base.orientation)) &&
         insert(dict, "pose_covariance", float_list(record.pose_covariance)) &&
         insert(dict, "linear_velocity", float_list(base.linear_velocity)) &&
         insert(dict, "angular_velocity", float_list(base.angular_velocity)) &&
         insert(dict, "twist_covariance", float_list(record.twist_covariance)) &&
         insert(dict, "points", points_array(record.points)) &&
         insert(dict, "scan_id", Ref(PyLong_FromUnsignedLongLong(record.scan_id)));
}

}  // namespace tavrine_py
