// Result retrieval and the callback methods of `Handle`.

#include <chrono>
#include <thread>
#include <utility>

#include "errors.hpp"
#include "handle.hpp"
#include "odometry_dict.hpp"
#include "py_ref.hpp"

namespace tavrine_py {
namespace {

using platform::channel::RecvStatus;

// How long recv waits without the interpreter lock before it looks for
// signals (a Ctrl-C) again.
constexpr std::chrono::milliseconds kRecvSlice{50};

// True on the Handle's own processing thread, which runs its callback: no
// result of this Handle can come until the code running there returns. Set
// before the Python object exists and changed only when it is released, so
// it cannot change under a method call.
bool on_processing_thread(const HandleState& state) {
  return state.processing_thread && state.processing_thread->get_id() == std::this_thread::get_id();
}

bool callback_set(const HandleState& state) {
  std::lock_guard lock(state.callback_slot->mutex);
  return state.callback_slot->callable != nullptr;
}

PyObject* to_dict(const HandleState& state, const tavrine_reg::OdometryRecord& record) {
  Ref dict(PyDict_New());
  if (!dict || !odometry_to_dict(dict.get(), record, state.settings, state.transforms)) {
    return nullptr;
  }
  return dict.release();
}

// Empties the callback slot; the callable is released after the slot's lock.
void clear(HandleState& state) {
  PyObject* previous = nullptr;
  {
    std::lock_guard lock(state.callback_slot->mutex);
    previous = std::exchange(state.callback_slot->callable, nullptr);
  }
  Py_XDECREF(previous);
}

}  // namespace

PyObject* handle_try_recv(PyObject* self, PyObject*) {
  Hold hold(self, Hold::Kind::Exclusive);
  if (!hold.ok()) return nullptr;
  HandleState& state = hold.state();
  if (callback_set(state)) {
    return raise_runtime(
        "Callback is set; try_recv() unavailable. Use callback API or clear_callback() first.");
  }
  if (on_processing_thread(state)) {
    return raise_runtime(
        "try_recv() unavailable inside this Handle's callback: its results are delivered by the "
        "thread running the callback, so none can arrive until the callback returns.");
  }
  tavrine_reg::OdometryRecord record;
  RecvStatus status;
  {
    std::lock_guard lock(state.odometry_receiver->mutex);
    status = state.odometry_receiver->receiver.try_recv(record);
  }
  if (status == RecvStatus::Received) return to_dict(state, record);
  if (status == RecvStatus::Disconnected) return raise_runtime("Channel disconnected");
  Py_RETURN_NONE;
}

PyObject* handle_recv(PyObject* self, PyObject*) {
  Hold hold(self, Hold::Kind::Exclusive);  // kept for the whole wait
  if (!hold.ok()) return nullptr;
  HandleState& state = hold.state();
  if (callback_set(state)) {
    return raise_runtime(
        "Callback is set; recv() unavailable. Use callback API or clear_callback() first.");
  }
  if (on_processing_thread(state)) {
    return raise_runtime(
        "recv() unavailable inside this Handle's callback: the result it would wait for can only "
        "be delivered by the thread running the callback, so it would wait for ever.");
  }
  tavrine_reg::OdometryRecord record;
  for (;;) {
    RecvStatus status;
    {
      GilRelease nogil;
      std::lock_guard lock(state.odometry_receiver->mutex);
      status = state.odometry_receiver->receiver.recv_for(record, kRecvSlice);
    }
    if (status == RecvStatus::Received) return to_dict(state, record);
    if (status == RecvStatus::Disconnected) return raise_runtime("Channel disconnected");
    // Between slices no record is held, so an interrupt loses nothing.
    if (PyErr_CheckSignals() < 0) return nullptr;
  }
}

PyObject* handle_set_callback(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"callback", nullptr};
  PyObject* callback = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_callback", const_cast<char**>(keywords),
                                   &callback)) {
    return nullptr;
  }
  Hold hold(self, Hold::Kind::Exclusive);
  if (!hold.ok()) return nullptr;
  HandleState& state = hold.state();
  if (callback == Py_None) {
    clear(state);
    Py_RETURN_NONE;
  }
  if (!PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_ValueError, "callback must be callable or None");
    return nullptr;
  }
  Py_INCREF(callback);
  PyObject* previous = nullptr;
  {
    std::lock_guard slot_lock(state.callback_slot->mutex);
    std::lock_guard receiver_lock(state.odometry_receiver->mutex);
    tavrine_reg::OdometryRecord dropped;
    while (state.odometry_receiver->receiver.try_recv(dropped) == RecvStatus::Received) {
    }
    previous = std::exchange(state.callback_slot->callable, callback);
  }
  Py_XDECREF(previous);
  Py_RETURN_NONE;
}

PyObject* handle_clear_callback(PyObject* self, PyObject*) {
  Hold hold(self, Hold::Kind::Exclusive);
  if (!hold.ok()) return nullptr;
  clear(hold.state());
  Py_RETURN_NONE;
}

}  // namespace tavrine_py
