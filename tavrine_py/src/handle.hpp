#pragma once

// The `Handle` class: the Python object, the engine state it owns, and the
// holds through which its methods take it shared or exclusively.

#include <Python.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "brisel/preprocessor.hpp"
#include "core/base_link.hpp"
#include "core/engine.hpp"
#include "core/imu_window.hpp"
#include "platform/channel.hpp"
#include "tavrine_core/settings.hpp"
#include "tavrine_reg/odometry_record.hpp"

namespace tavrine_py {

/// The Python callable that results go to, if any. `callable` is a strong
/// reference, read and changed only with the interpreter lock held; the
/// interpreter lock is always taken before `mutex`.
struct CallbackSlot {
  std::mutex mutex;
  PyObject* callable = nullptr;
};

/// The preprocessor, from construction until closing.
struct PreprocessorSlot {
  std::mutex mutex;
  std::unique_ptr<brisel::Preprocessor> preprocessor;
};

/// The receiving end of the odometry channel.
struct OdometryReceiver {
  std::mutex mutex;
  platform::channel::Receiver<tavrine_reg::OdometryRecord> receiver;
};

/// The IMU initialisation window and the sink it hands its batch to; the
/// window's mutex is never held while the sink's is taken.
struct ImuInit {
  explicit ImuInit(double window) : buffer(window) {}
  std::mutex mutex;
  ImuInitBuffer buffer;
  std::mutex sink_mutex;
  ImuInitSink sink;
};

/// Everything one Handle owns.
struct HandleState {
  tavrine_core::Settings settings;
  BaseLinkTransforms transforms;
  std::shared_ptr<PreprocessorSlot> preprocessor_slot;
  std::shared_ptr<OdometryReceiver> odometry_receiver;
  std::shared_ptr<CallbackSlot> callback_slot;
  std::shared_ptr<ImuInit> imu_init;
  std::shared_ptr<std::atomic<bool>> closed_flag;
  std::optional<std::thread> processing_thread;
};

/// The instance layout of `Handle`.
struct HandleObject {
  PyObject_HEAD HandleState* state;
  /// Shared holds in progress, or -1 for the one exclusive hold. Read and
  /// changed only with the interpreter lock held.
  Py_ssize_t holds;
};

/// A hold on a Handle for the duration of a method call. A conflicting hold
/// fails at once: RuntimeError "Already mutably borrowed" for a shared hold
/// refused, "Already borrowed" for an exclusive one.
class Hold {
 public:
  enum class Kind { Shared, Exclusive };
  Hold(PyObject* self, Kind kind) noexcept;
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  /// False when the hold was refused (the Python error is set).
  bool ok() const noexcept { return handle_ != nullptr; }
  HandleState& state() const noexcept { return *handle_->state; }

 private:
  HandleObject* handle_ = nullptr;
  Kind kind_;
};

/// Tells the point-cloud inputs the type of array.array, whose byte arrays
/// they copy in one piece.
void set_array_array_type(PyObject* type);

/// Creates the `Handle` type object; null with the Python error set.
PyObject* make_handle_type(PyObject* module);

/// Set once the interpreter begins to shut down; from then on no engine
/// thread takes the interpreter lock and closing waits for no thread.
extern std::atomic<bool> g_interpreter_exiting;

// Methods, defined beside the concept they belong to.
PyObject* handle_set_callback(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* handle_clear_callback(PyObject* self, PyObject* unused);
PyObject* handle_try_recv(PyObject* self, PyObject* unused);
PyObject* handle_recv(PyObject* self, PyObject* unused);
PyObject* handle_add_imu(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* handle_add_imu_ros(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* handle_add_odom(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* handle_add_odom_ros(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* handle_add_pointcloud(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* handle_add_pointcloud2_ros(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace tavrine_py
