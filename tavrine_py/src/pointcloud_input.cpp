// Point-cloud inputs of `Handle`: PointCloud2 dicts, float32 arrays, lists of
// points and ROS 2 PointCloud2 objects.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "core/point_records.hpp"
#include "errors.hpp"
#include "handle.hpp"
#include "numpy_api.hpp"
#include "py_ref.hpp"
#include "ros_header.hpp"

namespace tavrine_py {
namespace {

// Raised for a NumPy array of the wrong rank, element type or byte order as well as for an
// unsupported type.
constexpr const char* kNoKind =
    "cloud must be a PointCloud2 dict, numpy array (Nx3/Nx4/Nx5), or list of points";

PyObject* g_array_array_type = nullptr;  // array.array, set at module import

// Gives the cloud to the preprocessor; the scan number, or null.
PyObject* hand_off(HandleState& state, brisel::PointCloud2Message cloud) {
  // The null test and the push share one lock, so a thread that takes the same mutex cannot empty
  // the slot between them. The message is moved in, and the caller must not use its copy
  // afterwards.
  std::lock_guard lock(state.preprocessor_slot->mutex);
  if (!state.preprocessor_slot->preprocessor) return raise_runtime("Handle is closed");
  const std::uint64_t number =
      brisel::push_pointcloud(*state.preprocessor_slot->preprocessor, std::move(cloud));
  return PyLong_FromUnsignedLongLong(number);
}

// Returns true with a ValueError set, so callers return null at once; exactly kMaxSyntheticPoints
// still passes. Both callers ask before they build the record buffer, which keeps an oversized
// count from causing a huge allocation.
bool too_many_points(std::size_t count) {
  if (count <= kMaxSyntheticPoints) return false;
  PyErr_Format(PyExc_ValueError,
               "cloud has %zu points; at most %zu fit the 32-bit width and row step", count,
               kMaxSyntheticPoints);
  return true;
}

// Copies the bytes of a one-dimensional array view.
void copy_bytes(const numpy::ArrayView& view, std::vector<std::uint8_t>& out) {
  // Reads shape[0] and strides[0] unchecked, so the caller must have made sure that the view has
  // one dimension of single bytes.
  const auto n = static_cast<std::size_t>(view.shape[0]);
  out.resize(n);
  if (view.strides[0] == 1) {
    // An empty vector may give a null data(), which memcpy must not receive even for zero bytes.
    if (n != 0) std::memcpy(out.data(), view.data, n);
    return;
  }
  // The index is made signed before the multiplication because a stride can be negative. For a
  // reversed view `a[::-1]` the stride is -1 and data points at the last byte in memory, so i = 2
  // reads two bytes before it.
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(view.data[static_cast<std::intptr_t>(i) * view.strides[0]]);
  }
}

// Whether `object` is a one-dimensional byte sequence that converts in one
// piece: an array.array('B') or a memoryview of unsigned bytes.
bool is_byte_buffer(PyObject* object) {
  const char* attribute = nullptr;
  // While the type is unset, an array.array is not recognised here and read_data takes it element
  // by element instead.
  if (g_array_array_type != nullptr &&
      PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(g_array_array_type))) {
    attribute = "typecode";
  } else if (PyMemoryView_Check(object)) {
    Ref ndim(PyObject_GetAttrString(object, "ndim"));
    // A failed conversion gives -1, so it is turned down together with the other ranks. The error
    // is cleared because false here means "try another way", not failure.
    if (!ndim || PyLong_AsLong(ndim.get()) != 1) {
      PyErr_Clear();
      return false;
    }
    attribute = "format";
  } else {
    return false;
  }
  Ref code(PyObject_GetAttrString(object, attribute));
  if (!code) {
    PyErr_Clear();
    return false;
  }
  // Only unsigned bytes qualify. Signed ones ("b") go through the element path, where a negative
  // value is refused instead of being reinterpreted, e.g. -1 as 255.
  return PyUnicode_CompareWithASCIIString(code.get(), "B") == 0;
}

// The data rule: bytes-like values are copied whole (bytes, bytearray, an
// array.array('B'), a memoryview or NumPy array of unsigned bytes); a str is
// refused; any other sequence is read element by element, each an integer
// from 0 to 255. Both ways give the same bytes.
bool read_data(PyObject* data, std::vector<std::uint8_t>& out) {
  if (PyBytes_Check(data)) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(PyBytes_AsString(data));
    out.assign(begin, begin + PyBytes_Size(data));
    return true;
  }
  if (PyByteArray_Check(data)) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(data));
    out.assign(begin, begin + PyByteArray_Size(data));
    return true;
  }
  // A str is itself a sequence, so without this test it would reach the element path at the end.
  if (PyUnicode_Check(data)) {
    PyErr_SetString(PyExc_TypeError, "data must be bytes or a sequence of integers, not str");
    return false;
  }
  // An array of another element type or rank is not an error yet: it falls through to the sequence
  // path, where each element has to convert to a byte.
  if (numpy::is_array(data)) {
    const numpy::ArrayView view = numpy::view(data);
    if (view.ndim == 1 && view.type_num == numpy::kUint8) {
      copy_bytes(view, out);
      return true;
    }
  } else if (is_byte_buffer(data)) {
    // PyBytes_FromObject flattens the buffer, strided memoryviews included, into a bytes object.
    // The recursion is therefore one level deep and ends in the first branch.
    Ref bytes(PyBytes_FromObject(data));
    return bytes && read_data(bytes.get(), out);
  }
  if (!PySequence_Check(data)) {
    PyErr_Format(PyExc_TypeError, "data must be bytes or a sequence of integers, not %s",
                 convert::type_name(data).c_str());
    return false;
  }
  return convert::items(data, out, convert::to_u8);
}

// Has the signature of a converter so that dict_value and the readers can call it like
// convert::to_u32. It stores a strong reference because the reader drops its own when it returns.
bool to_list(PyObject* object, Ref& out) {
  if (!PyList_Check(object)) {
    PyErr_Format(PyExc_TypeError, "expected a list, got %s", convert::type_name(object).c_str());
    return false;
  }
  out = Ref::borrow(object);
  return true;
}

// How a field element or the cloud's values are read: by item (dicts) or by
// attribute (ROS objects).
struct ItemReader {
  // Accepts any mapping, not just a dict. A missing key leaves the mapping's own error (KeyError
  // for a dict), unlike dict_entry, which raises ValueError.
  template <class T, class Convert>
  bool operator()(PyObject* object, const char* key, T& out, Convert to) const {
    Ref value(PyMapping_GetItemString(object, key));
    return value && to(value.get(), out);
  }
};
struct AttributeReader {
  template <class T, class Convert>
  bool operator()(PyObject* object, const char* key, T& out, Convert to) const {
    return convert::attribute(object, key, out, to);
  }
};

// `list` must be a real list, which to_list has checked, and the caller must keep it alive during
// the call.
template <class Reader>
bool read_fields(PyObject* list, std::vector<brisel::PointField>& out, Reader read) {
  const Py_ssize_t size = PyList_Size(list);
  out.clear();
  out.reserve(static_cast<std::size_t>(size));
  // The size is taken once. If a conversion runs code that shortens the list, PyList_GetItem fails
  // with IndexError and the read stops; elements added meanwhile are ignored.
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* element = PyList_GetItem(list, i);  // borrowed
    if (element == nullptr) return false;
    Ref keep = Ref::borrow(element);
    brisel::PointField field;
    if (!read(element, "name", field.name, convert::to_text) ||
        !read(element, "offset", field.offset, convert::to_u32) ||
        !read(element, "datatype", field.datatype, convert::to_u8)) {
      return false;
    }
    // The element's own count is not read; each field is taken as a single value.
    field.count = 1;
    out.push_back(std::move(field));
  }
  return true;
}

// A top-level dict entry, looked up in the dict itself.
PyObject* dict_entry(PyObject* dict, const char* key) {
  // PyDict_GetItemString returns null for a missing key without setting an error, so one is set
  // here.
  PyObject* value = PyDict_GetItemString(dict, key);  // borrowed
  if (value == nullptr) PyErr_Format(PyExc_ValueError, "Missing '%s' field", key);
  return value;
}

// A missing key gives a null Ref with the error already set, so the converter runs only on a real
// value.
template <class T, class Convert>
bool dict_value(PyObject* dict, const char* key, T& out, Convert to) {
  // Kept alive here: a conversion may run code that edits the dict.
  const Ref value = Ref::borrow(dict_entry(dict, key));
  return value && to(value.get(), out);
}

// Only the stamp is read from the header; frame_id keeps its default. Nothing reaches the
// preprocessor unless all the entries convert.
PyObject* from_dict(HandleState& state, PyObject* dict) {
  brisel::PointCloud2Message msg;
  const Ref header = Ref::borrow(dict_entry(dict, "header"));
  if (!header) return nullptr;
  {
    Ref stamp(PyMapping_GetItemString(header.get(), "stamp"));
    ItemReader item;
    if (!stamp || !item(stamp.get(), "sec", msg.stamp.sec, convert::to_i32) ||
        !item(stamp.get(), "nanosec", msg.stamp.nanosec, convert::to_u32)) {
      return nullptr;
    }
  }
  Ref fields;
  // The chain stops at the first failure, whose error is the one reported. `fields` must precede
  // read_fields, which walks that list, and the data comes last, so the bulk copy happens only
  // once the cheaper entries are accepted.
  if (!dict_value(dict, "height", msg.height, convert::to_u32) ||
      !dict_value(dict, "width", msg.width, convert::to_u32) ||
      !dict_value(dict, "is_bigendian", msg.is_bigendian, convert::to_flag) ||
      !dict_value(dict, "point_step", msg.point_step, convert::to_u32) ||
      !dict_value(dict, "row_step", msg.row_step, convert::to_u32) ||
      !dict_value(dict, "is_dense", msg.is_dense, convert::to_flag) ||
      !dict_value(dict, "fields", fields, to_list) ||
      !read_fields(fields.get(), msg.fields, ItemReader{}) ||
      !dict_value(dict, "data", msg.data, read_data)) {
    return nullptr;
  }
  return hand_off(state, std::move(msg));
}

// Expects a two-dimensional float32 view in native byte order, as tested in handle_add_pointcloud.
// Both strides are passed on, so slices and transposed arrays need no contiguous copy first. Zero
// rows are accepted here, whereas from_list refuses an empty list.
PyObject* from_array(HandleState& state, const numpy::ArrayView& view, brisel::Stamp stamp) {
  const auto rows = static_cast<std::size_t>(view.shape[0]);
  const std::intptr_t columns = view.shape[1];
  if (columns < 3 || columns > 5) {
    PyErr_SetString(PyExc_ValueError,
                    "Array must have 3, 4, or 5 columns: [x, y, z], [x, y, z, t], or "
                    "[x, y, z, intensity, t]");
    return nullptr;
  }
  if (too_many_points(rows)) return nullptr;
  std::vector<std::uint8_t> data =
      pack_float_rows(view.data, rows, static_cast<int>(columns), view.strides[0], view.strides[1]);
  return hand_off(state, synthetic_cloud(stamp, rows, std::move(data)));
}

// The t value of a list point: an unsigned 32-bit integer as it is, anything
// else through float conversion, clamped and truncated.
bool read_point_time(PyObject* value, std::uint32_t& out) {
  // The failed integer attempt leaves an error that must be cleared before the float attempt. For
  // example, 7 is stored as it is, while 12.9 takes the second way and becomes 12.
  if (convert::to_u32(value, out)) return true;
  PyErr_Clear();
  double t = 0.0;
  if (!convert::to_double(value, t)) return false;
  out = saturate_time(t);
  return true;
}

// Goes through double, the precision of a Python float, and narrows afterwards; `out` is untouched
// on failure.
bool read_coordinate(PyObject* value, float& out) {
  double v = 0.0;
  if (!convert::to_double(value, v)) return false;
  out = narrow_to_float(v);
  return true;
}

// Tuples are refused too, because from_list reads points with the PyList calls.
bool require_list_point(PyObject* point) {
  if (PyList_Check(point)) return true;
  PyErr_Format(PyExc_TypeError, "each point must be a list, not %s",
               convert::type_name(point).c_str());
  return false;
}

PyObject* from_list(HandleState& state, PyObject* list, brisel::Stamp stamp) {
  const Py_ssize_t count = PyList_Size(list);
  // The first point fixes the width for the whole cloud, so an empty list would leave the layout
  // undecided.
  if (count == 0) {
    PyErr_SetString(PyExc_ValueError, "Point list cannot be empty");
    return nullptr;
  }
  PyObject* first = PyList_GetItem(list, 0);
  if (first == nullptr || !require_list_point(first)) return nullptr;
  const Py_ssize_t width = PyList_Size(first);
  if (width < 3 || width > 5) {
    PyErr_SetString(PyExc_ValueError,
                    "Each point must have 3, 4, or 5 values: [x, y, z], [x, y, z, t], or "
                    "[x, y, z, intensity, t]");
    return nullptr;
  }
  const auto points = static_cast<std::size_t>(count);
  if (too_many_points(points)) return nullptr;
  std::vector<std::uint8_t> data(points * kRecordBytes);
  // `count` also sized the buffer, so the loop must keep to it even if the list grows meanwhile.
  // If the list shrinks, PyList_GetItem returns null and the call fails.
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* point = PyList_GetItem(list, i);  // borrowed
    if (point == nullptr || !require_list_point(point)) return nullptr;
    Ref keep = Ref::borrow(point);  // a conversion may run code that edits the list
    if (PyList_Size(point) != width) {
      PyErr_SetString(PyExc_ValueError, "All points must have the same number of fields");
      return nullptr;
    }
    // Each Ref lasts until the end of the full expression, so the value stays alive while its
    // conversion runs, even if that code edits the point.
    auto at = [&](Py_ssize_t j) { return Ref::borrow(PyList_GetItem(point, j)); };
    SyntheticPoint p;
    if (!read_coordinate(at(0).get(), p.x) || !read_coordinate(at(1).get(), p.y) ||
        !read_coordinate(at(2).get(), p.z)) {
      return nullptr;
    }
    // The fourth value is the time when there are four and the intensity when there are five: [1,
    // 2, 3, 9] gives t = 9, [1, 2, 3, 9, 5] gives intensity = 9 and t = 5. With three, both keep
    // the defaults of SyntheticPoint.
    if (width == 4 && !read_point_time(at(3).get(), p.t)) return nullptr;
    if (width == 5 &&
        (!read_coordinate(at(3).get(), p.intensity) || !read_point_time(at(4).get(), p.t))) {
      return nullptr;
    }
    write_record(data.data() + static_cast<std::size_t>(i) * kRecordBytes, p);
  }
  return hand_off(state, synthetic_cloud(stamp, points, std::move(data)));
}

}  // namespace

// Stores the pointer without taking a reference, so the caller must keep the type alive as long as
// clouds are read.
void set_array_array_type(PyObject* type) { g_array_array_type = type; }

PyObject* handle_add_pointcloud(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"cloud", "timestamp_sec", "timestamp_nanosec", nullptr};
  PyObject* cloud = nullptr;
  PyObject* sec_arg = Py_None;
  PyObject* nanosec_arg = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:add_pointcloud",
                                   const_cast<char**>(keywords), &cloud, &sec_arg, &nanosec_arg)) {
    return nullptr;
  }
  Hold hold(self, Hold::Kind::Exclusive);
  if (!hold.ok()) return nullptr;
  brisel::Stamp stamp;
  // None counts as absent, so an explicit 0 is still a given timestamp.
  const bool has_sec = sec_arg != Py_None;
  const bool has_nanosec = nanosec_arg != Py_None;
  // Timestamps are converted before the kind of cloud is looked at, so a bad one fails even with a
  // dict, which otherwise ignores them in favour of its header stamp.
  if (has_sec && !convert::to_i32(sec_arg, stamp.sec))
    return convert::name_argument(keywords[1]), nullptr;
  if (has_nanosec && !convert::to_u32(nanosec_arg, stamp.nanosec)) {
    return convert::name_argument(keywords[2]), nullptr;
  }
  if (PyDict_Check(cloud)) return from_dict(hold.state(), cloud);
  const char* kind = nullptr;
  numpy::ArrayView view;
  if (numpy::is_array(cloud)) {
    view = numpy::view(cloud);
    // An array in the other byte order would be read as garbage: refused.
    if (view.ndim == 2 && view.type_num == numpy::kFloat32 && view.native_order)
      kind = "numpy array";
  } else if (PyList_Check(cloud)) {
    kind = "list";
  }
  if (kind == nullptr) {
    PyErr_SetString(PyExc_ValueError, kNoKind);
    return nullptr;
  }
  // PyErr_Format always returns null, so its result serves as the failed return value.
  if (!has_sec) return PyErr_Format(PyExc_ValueError, "timestamp_sec required for %s input", kind);
  if (!has_nanosec) {
    return PyErr_Format(PyExc_ValueError, "timestamp_nanosec required for %s input", kind);
  }
  if (PyList_Check(cloud)) return from_list(hold.state(), cloud, stamp);
  return from_array(hold.state(), view, stamp);
}

// Works on attributes alone, without checking the object's class. The stamp comes from the message
// header, so there are no timestamp arguments, and unlike from_dict it also fills frame_id.
PyObject* handle_add_pointcloud2_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"cloud", nullptr};
  PyObject* cloud = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_pointcloud2_ros",
                                   const_cast<char**>(keywords), &cloud)) {
    return nullptr;
  }
  Hold hold(self, Hold::Kind::Exclusive);
  if (!hold.ok()) return nullptr;
  brisel::PointCloud2Message msg;
  if (!read_ros_header(cloud, msg.stamp, msg.frame_id)) return nullptr;
  const AttributeReader attribute;
  if (!attribute(cloud, "height", msg.height, convert::to_u32) ||
      !attribute(cloud, "width", msg.width, convert::to_u32) ||
      !attribute(cloud, "is_bigendian", msg.is_bigendian, convert::to_flag) ||
      !attribute(cloud, "point_step", msg.point_step, convert::to_u32) ||
      !attribute(cloud, "row_step", msg.row_step, convert::to_u32) ||
      !attribute(cloud, "is_dense", msg.is_dense, convert::to_flag)) {
    return nullptr;
  }
  Ref fields;
  if (!attribute(cloud, "fields", fields, to_list) ||
      !read_fields(fields.get(), msg.fields, attribute) ||
      !attribute(cloud, "data", msg.data, read_data)) {
    return nullptr;
  }
  return hand_off(hold.state(), std::move(msg));
}

}  // namespace tavrine_py
