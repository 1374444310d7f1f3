#pragma once

// Readers shared by the inputs that take ROS 2 message objects.

#include <Python.h>

#include <string>

#include "brisel/messages.hpp"

namespace tavrine_py {

/// Attributes "sec" (signed 32-bit) and "nanosec" (unsigned 32-bit) of a
/// stamp object. False with the Python error set.
bool read_ros_stamp(PyObject* stamp, brisel::Stamp& out);

/// Attribute "header" of `message`, its "stamp" and its "frame_id" (a str).
bool read_ros_header(PyObject* message, brisel::Stamp& stamp, std::string& frame_id);

}  // namespace tavrine_py
