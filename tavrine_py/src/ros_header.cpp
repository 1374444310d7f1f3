/*
 * Reads ROS 2 headers by plain attribute lookup, from message to header to stamp, stopping at the
 * first failure with the Python error set.
 */
#include "ros_header.hpp"

#include "convert.hpp"
#include "py_ref.hpp"

namespace tavrine_py {

bool read_ros_stamp(PyObject* stamp, brisel::Stamp& out) {
  return convert::attribute(stamp, "sec", out.sec, convert::to_i32) &&
         convert::attribute(stamp, "nanosec", out.nanosec, convert::to_u32);
}

bool read_ros_header(PyObject* message, brisel::Stamp& stamp, std::string& frame_id) {
  Ref header(PyObject_GetAttrString(message, "header"));
  if (!header) return false;
  Ref stamp_object(PyObject_GetAttrString(header.get(), "stamp"));
  // If frame_id fails, `stamp` has already been overwritten.
  return stamp_object && read_ros_stamp(stamp_object.get(), stamp) &&
         convert::attribute(header.get(), "frame_id", frame_id, convert::to_text);
}

}  // namespace tavrine_py
