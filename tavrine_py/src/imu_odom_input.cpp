// IMU and wheel-odometry inputs of `Handle`, with the IMU initialisation
// window in front of the preprocessor.

#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "handle.hpp"
#include "platform/log.hpp"
#include "py_ref.hpp"
#include "ros_header.hpp"
#include "tavrine_core/log_debouncer.hpp"
#include "tavrine_reg/initialisation_sample.hpp"

namespace tavrine_py {
namespace {

using convert::name_argument;

// Passes the sample through the window, hands the window's batch to the
// initialisation once, then gives the sample to the preprocessor.
PyObject* forward_imu(HandleState& state, const brisel::ImuMessage& sample) {
  ImuInit& init = *state.imu_init;
  ImuWindowStep step;
  {
    // Only the push runs under the window's lock. Its outcome is carried out in `step`, so the
    // warning, the sink and the preprocessor below all run after this lock is released.
    std::lock_guard lock(init.mutex);
    step = init.buffer.push(sample);
  }
  // Being left out does not end the call: the batch and forward tests below still decide where the
  // sample goes.
  if (step.left_out) tavrine_reg::warn_left_out_of_initialisation();
  if (step.batch) {
    platform::Status initialised;
    {
      // `initialised` is declared outside this block so that the sink's lock is gone before the
      // window's lock is taken again on refusal.
      std::lock_guard lock(init.sink_mutex);
      initialised = init.sink(*step.batch);
    }
    if (!initialised.ok()) {
      // The refused samples are dropped, not offered again: a fresh window
      // opens with this sample, so each sample meets the initialisation at
      // most once.
      if (tavrine_core::should_log("imu_init_window_restarted")) {
        // Only the message depends on `should_log`; the window restarts on every refusal, logged
        // or not.
        platform::log::warn("tavrine_py", "IMU initialisation window restarted: {}",
                            initialised.error().message());
      }
      std::lock_guard lock(init.mutex);
      init.buffer.restart_after_refusal(sample);
      // A refusal is not an error for the Python caller, who gets None. The sample now sits in the
      // fresh window and is not pushed to the preprocessor by this call.
      Py_RETURN_NONE;
    }
  }
  if (!step.forward) Py_RETURN_NONE;
  // The null test and the push share one lock, so no other holder of this mutex can reset the
  // pointer between them.
  std::lock_guard lock(state.preprocessor_slot->mutex);
  if (!state.preprocessor_slot->preprocessor) return raise_runtime("Handle is closed");
  (void)brisel::push_imu(*state.preprocessor_slot->preprocessor, sample);
  Py_RETURN_NONE;
}

// Odometry has no initialisation window: each message goes straight to the preprocessor under its
// lock, or raises RuntimeError once the slot is empty.
PyObject* forward_odom(HandleState& state, const brisel::OdomMessage& message) {
  std::lock_guard lock(state.preprocessor_slot->mutex);
  if (!state.preprocessor_slot->preprocessor) return raise_runtime("Handle is closed");
  brisel::push_odom(*state.preprocessor_slot->preprocessor, message);
  Py_RETURN_NONE;
}

// Reads x, y, z in that order and stops at the first failure, which can leave `out` partly
// written; callers must give up the message when this returns false.
bool xyz(PyObject* vector, std::array<double, 3>& out) {
  return convert::attribute(vector, "x", out[0], convert::to_double) &&
         convert::attribute(vector, "y", out[1], convert::to_double) &&
         convert::attribute(vector, "z", out[2], convert::to_double);
}

// A missing attribute gives a null `vector` with the Python error already set, so false is enough
// to report it. The reference is held until the components have been read.
bool vector_attribute(PyObject* object, const char* name, std::array<double, 3>& out) {
  Ref vector(PyObject_GetAttrString(object, name));
  return vector && xyz(vector.get(), out);
}

// A ROS covariance of exactly N values; the length is checked by the caller
// so that the three covariances of an IMU message are read before any check.
template <std::size_t N>
bool copy_covariance(const std::vector<double>& values, std::array<double, N>& out,
                     const char* message) {
  // N comes from the destination array, so the message field sets the required length. With N = 9,
  // a list of 8 or 10 values raises ValueError and leaves `out` untouched.
  if (values.size() != N) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
  }
  std::copy(values.begin(), values.end(), out.begin());
  return true;
}

}  // namespace

// Converts eight separate arguments into one message, then shares `forward_imu` with the ROS
// variant. Nothing reaches the window or the preprocessor unless every conversion succeeded.
PyObject* handle_add_imu(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The order must match the indexes of `a`: `keywords[i]` is both the parsed name and the name
  // given to `name_argument` when `a[i]` does not convert.
  static const char* keywords[] = {"timestamp_sec",
                                   "timestamp_nanosec",
                                   "orientation",
                                   "orientation_covariance",
                                   "angular_velocity",
                                   "angular_velocity_covariance",
                                   "linear_acceleration",
                                   "linear_acceleration_covariance",
                                   nullptr};
  PyObject* a[8] = {};
  // "O" accepts any object and leaves type checks to the conversions below. The references are
  // borrowed from the call's arguments and must not be released here.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOO:add_imu", const_cast<char**>(keywords),
                                   &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6], &a[7])) {
    return nullptr;
  }
  // Taken after parsing, so a wrong argument list fails without touching the hold. It lasts until
  // return and so covers the use of `state` in `forward_imu`.
  Hold hold(self, Hold::Kind::Shared);
  if (!hold.ok()) return nullptr;
  brisel::ImuMessage m;
  // Evaluated left to right, stopping at the first bad argument; `name_argument` runs only after
  // its conversion has failed.
  const bool ok =
      (convert::to_i32(a[0], m.stamp.sec) || name_argument(keywords[0])) &&
      (convert::to_u32(a[1], m.stamp.nanosec) || name_argument(keywords[1])) &&
      (convert::to_array(a[2], m.orientation) || name_argument(keywords[2])) &&
      (convert::to_array(a[3], m.orientation_covariance) || name_argument(keywords[3])) &&
      (convert::to_array(a[4], m.angular_velocity) || name_argument(keywords[4])) &&
      (convert::to_array(a[5], m.angular_velocity_covariance) || name_argument(keywords[5])) &&
      (convert::to_array(a[6], m.linear_acceleration) || name_argument(keywords[6])) &&
      (convert::to_array(a[7], m.linear_acceleration_covariance) || name_argument(keywords[7]));
  if (!ok) return nullptr;
  return forward_imu(hold.state(), m);
}

// Fills the same message from the attributes of a ROS-style object, read by name, so no ROS type
// is checked for here.
PyObject* handle_add_imu_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"imu", nullptr};
  PyObject* imu = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_imu_ros", const_cast<char**>(keywords),
                                   &imu)) {
    return nullptr;
  }
  Hold hold(self, Hold::Kind::Shared);
  if (!hold.ok()) return nullptr;
  brisel::ImuMessage m;
  std::string frame_id;  // read for its checks, then dropped
  if (!read_ros_header(imu, m.stamp, frame_id)) return nullptr;
  {
    Ref q(PyObject_GetAttrString(imu, "orientation"));
    // The message keeps w first, whereas the attributes are read by name. The identity rotation x
    // = 0, y = 0, z = 0, w = 1 is stored as {1, 0, 0, 0}.
    if (!q || !convert::attribute(q.get(), "w", m.orientation[0], convert::to_double) ||
        !convert::attribute(q.get(), "x", m.orientation[1], convert::to_double) ||
        !convert::attribute(q.get(), "y", m.orientation[2], convert::to_double) ||
        !convert::attribute(q.get(), "z", m.orientation[3], convert::to_double)) {
      return nullptr;
    }
  }
  if (!vector_attribute(imu, "angular_velocity", m.angular_velocity) ||
      !vector_attribute(imu, "linear_acceleration", m.linear_acceleration)) {
    return nullptr;
  }
  std::vector<double> orientation_cov, angular_cov, linear_cov;
  if (!convert::attribute(imu, "orientation_covariance", orientation_cov,
                          convert::to_double_list) ||
      !convert::attribute(imu, "angular_velocity_covariance", angular_cov,
                          convert::to_double_list) ||
      !convert::attribute(imu, "linear_acceleration_covariance", linear_cov,
                          convert::to_double_list)) {
    return nullptr;
  }
  // Lengths are checked in this order and the first mismatch is reported: if the angular and
  // linear lists both have 3 values, the error names angular_velocity_covariance.
  if (!copy_covariance(orientation_cov, m.orientation_covariance,
                       "orientation_covariance must have 9 elements") ||
      !copy_covariance(angular_cov, m.angular_velocity_covariance,
                       "angular_velocity_covariance must have 9 elements") ||
      !copy_covariance(linear_cov, m.linear_acceleration_covariance,
                       "linear_acceleration_covariance must have 9 elements")) {
    return nullptr;
  }
  return forward_imu(hold.state(), m);
}

// Same pattern as `handle_add_imu`, with five arguments and `forward_odom` at the end.
PyObject* handle_add_odom(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"timestamp_sec", "timestamp_nanosec", "twist_linear",
                                   "twist_angular", "twist_covariance",  nullptr};
  PyObject* a[5] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO:add_odom", const_cast<char**>(keywords),
                                   &a[0], &a[1], &a[2], &a[3], &a[4])) {
    return nullptr;
  }
  Hold hold(self, Hold::Kind::Shared);
  if (!hold.ok()) return nullptr;
  brisel::OdomMessage m;
  // The first failure ends the chain: with a bad nanosecond value, the twist arguments are never
  // converted.
  const bool ok = (convert::to_i32(a[0], m.stamp.sec) || name_argument(keywords[0])) &&
                  (convert::to_u32(a[1], m.stamp.nanosec) || name_argument(keywords[1])) &&
                  (convert::to_array(a[2], m.twist_linear) || name_argument(keywords[2])) &&
                  (convert::to_array(a[3], m.twist_angular) || name_argument(keywords[3])) &&
                  (convert::to_array(a[4], m.twist_covariance) || name_argument(keywords[4]));
  if (!ok) return nullptr;
  return forward_odom(hold.state(), m);
}

// Takes the stamp through the header and the velocities from the nested twist; the message is
// forwarded only when complete.
PyObject* handle_add_odom_ros(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"odom", nullptr};
  PyObject* odom = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_odom_ros", const_cast<char**>(keywords),
                                   &odom)) {
    return nullptr;
  }
  Hold hold(self, Hold::Kind::Shared);
  if (!hold.ok()) return nullptr;
  brisel::OdomMessage m;
  std::string frame_id;  // read for its checks, then dropped
  if (!read_ros_header(odom, m.stamp, frame_id)) return nullptr;
  // Two levels share one name: the velocities are at `odom.twist.twist`, while their covariance is
  // at `odom.twist.covariance`, so `outer` is needed again below.
  Ref outer(PyObject_GetAttrString(odom, "twist"));  // the twist with covariance
  if (!outer) return nullptr;
  Ref twist(PyObject_GetAttrString(outer.get(), "twist"));
  if (!twist) return nullptr;
  Ref linear(PyObject_GetAttrString(twist.get(), "linear"));
  if (!linear) return nullptr;
  Ref angular(PyObject_GetAttrString(twist.get(), "angular"));
  // `angular` is tested before either vector is read, so a missing attribute fails before `m`
  // receives any velocity.
  if (!angular || !xyz(linear.get(), m.twist_linear) || !xyz(angular.get(), m.twist_angular)) {
    return nullptr;
  }
  std::vector<double> covariance;
  // The list is read at whatever length it has, then must match the 36 values (6 × 6) of the
  // destination.
  if (!convert::attribute(outer.get(), "covariance", covariance, convert::to_double_list) ||
      !copy_covariance(covariance, m.twist_covariance, "twist.covariance must have 36 elements")) {
    return nullptr;
  }
  return forward_odom(hold.state(), m);
}

}  // namespace tavrine_py
