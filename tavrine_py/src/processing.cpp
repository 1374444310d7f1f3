#include "processing.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <utility>

#include "errors.hpp"
#include "odometry_dict.hpp"
#include "platform/log.hpp"
#include "py_ref.hpp"

namespace tavrine_py {
namespace {

constexpr const char* kTarget = "tavrine_py";

// Prints the set exception with its traceback through sys.excepthook, the
// interpreter's standard printer, and clears it. Unlike PyErr_Print this
// neither records it as the interpreter's last exception nor lets SystemExit
// end the process from this thread.
void print_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  if (hook != nullptr && type != nullptr) {
    // The printer writes to standard error, letting go of the lock meanwhile.
    Ref result(into_interpreter([&] {
      return PyObject_CallFunctionObjArgs(hook, type, value ? value : Py_None,
                                          traceback ? traceback : Py_None, nullptr);
    }));
  }
  PyErr_Clear();
}

// Calls the callable with the dict of `record`. The interpreter lock is held.
void call_back(PyObject* callable, const tavrine_reg::OdometryRecord& record,
               const ProcessingContext& context, std::uint64_t result_count) {
  Ref dict(PyDict_New());
  if (!dict || !odometry_to_dict(dict.get(), record, context.settings, context.transforms)) {
    platform::log::error(kTarget, "failed to build odometry dict for callback #{}: {}",
                         result_count, take_error_text());
    return;
  }
  Ref result(into_interpreter(
      [&] { return PyObject_CallFunctionObjArgs(callable, dict.get(), nullptr); }));
  if (result) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XINCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(traceback);
  PyErr_Restore(type, value, traceback);
  platform::log::error(kTarget, "odometry callback raised for #{}: {}", result_count,
                       take_error_text());
  PyErr_Restore(type, value, traceback);
  print_exception();
}

// Hands one record to the callback, if one is set, or to the odometry channel.
void deliver_odometry(tavrine_reg::OdometryRecord record, ProcessingContext& context,
                      std::uint64_t& result_count) {
  if (!g_interpreter_exiting.load()) {
    GilAcquire gil;
    Ref callable;
    {
      std::lock_guard lock(context.callback_slot->mutex);
      callable = Ref::borrow(context.callback_slot->callable);
    }
    if (callable) {
      call_back(callable.get(), record, context, result_count);
      return;
    }
  }
  ++result_count;
  if (context.odometry.send(record) != platform::channel::SendStatus::Sent) {
    platform::log::error(kTarget, "failed to send odometry #{}: {}", result_count,
                         "sending on a disconnected channel");
  }
}

void run(ProcessingContext& context) {
  if (context.ready.send(brisel::ReadySignal{}) != platform::channel::SendStatus::Sent) {
    platform::log::error(kTarget, "failed to send initial ready signal: {}",
                         "sending on a disconnected channel");
  }
  std::uint64_t result_count = 0;
  brisel::SyncedFrame frame;
  while (context.frames.recv(frame) == platform::channel::RecvStatus::Received) {
    if (context.closed_flag->load()) {
      // Closing: release the frame unprocessed, but keep the sync worker from
      // waiting for a token that no processed frame will bring.
      frame = brisel::SyncedFrame();
      context.ready.send(brisel::ReadySignal{});
      continue;
    }
    std::optional<tavrine_reg::OdometryRecord> record =
        context.processor.process(std::move(frame), context.ready);
    frame = brisel::SyncedFrame();
    if (record) deliver_odometry(std::move(*record), context, result_count);
  }
  platform::log::info(kTarget, "processing thread exiting (brisel channel disconnected)");
}

}  // namespace

void processing_loop(ProcessingContext context) {
  try {
    run(context);
  } catch (abi::__forced_unwind&) {
    // The interpreter ends threads that reach for its lock while it shuts
    // down by unwinding them; that unwinding must go on.
    throw;
  } catch (const std::exception& e) {
    platform::log::error(kTarget, "processing thread failed: {}", e.what());
  } catch (...) {
    platform::log::error(kTarget, "processing thread failed");
  }
}

}  // namespace tavrine_py
