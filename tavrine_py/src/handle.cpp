// The `Handle` class: construction of a complete pipeline, the holds, and
// closing when Python releases the last reference.

#include "handle.hpp"

#include <cxxabi.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "convert.hpp"
#include "errors.hpp"
#include "odometry_dict.hpp"
#include "platform/log.hpp"
#include "platform/parallel.hpp"
#include "processing.hpp"
#include "py_ref.hpp"
#include "selvarin/selvarin.hpp"

namespace tavrine_py {

std::atomic<bool> g_interpreter_exiting{false};

namespace {

constexpr const char* kTarget = "tavrine_py";

HandleObject* as_handle(PyObject* self) noexcept { return reinterpret_cast<HandleObject*>(self); }

// Steps 2 and 3 of construction: the default and the user's table. The
// error is the inner text of "Failed to load configuration".
struct Tables {
  selvarin::ConfigTable defaults;
  selvarin::ConfigTable user;
};

platform::Result<Tables> compile_tables(const std::optional<std::string>& config_path) {
  platform::Result<selvarin::ConfigTable> defaults =
      selvarin::compile_code(tavrine_core::default_configuration_text());
  if (!defaults.ok()) {
    return platform::Error("Failed to compile embedded default config: " +
                           defaults.error().message());
  }
  auto user_table = [&]() -> platform::Result<selvarin::ConfigTable> {
    if (!config_path) return selvarin::compile_code("");
    struct stat info {};
    // A NUL inside the path would cut it short: such a file cannot exist.
    if (config_path->find('\0') != std::string::npos || ::stat(config_path->c_str(), &info) != 0) {
      return platform::Error("Configuration file not found: " + *config_path);
    }
    // Opening a FIFO blocks until a writer comes, maybe for ever, and a
    // device is no configuration: only regular files are read. A directory
    // goes on to the compiler, whose message names it.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
      return platform::Error("Configuration file is not a regular file: " + *config_path);
    }
    platform::Result<selvarin::ConfigTable> table = selvarin::compile_file(*config_path);
    if (!table.ok()) {
      return platform::Error("Failed to compile user config " + *config_path + ": " +
                             table.error().message());
    }
    return table;
  }();
  if (!user_table.ok()) {
    // The defaults were never read: nothing of them is worth a warning.
    defaults->scope.set_root(false);
    return std::move(user_table).error();
  }
  return Tables{std::move(*defaults), std::move(*user_table)};
}

// Steps 2 to 6: the tables, the settings and the worker pool. Runs without
// the interpreter lock, so it leaves the environment alone: the loader hands
// output.terminal.log_level over instead of writing it, and the caller
// writes it once the lock is back. The error is the inner text of "Failed to
// load configuration".
struct Loaded {
  platform::Result<tavrine_core::Settings> settings;
  std::optional<std::string> log_filter;  ///< set when loading reached the key
};

Loaded load(const std::optional<std::string>& config_path, bool device_specific) {
  platform::Result<Tables> tables = compile_tables(config_path);
  if (!tables.ok()) return {std::move(tables).error(), std::nullopt};
  std::optional<std::string> log_filter;
  platform::Result<tavrine_core::Settings> settings = tavrine_core::load_settings(
      std::move(tables->defaults), std::move(tables->user), [&](const std::string& text) {
        log_filter = text;
        return platform::Status();
      });
  if (!settings.ok()) {
    return {platform::Error("Failed to build configuration: " + settings.error().message()),
            std::move(log_filter)};
  }
  // The worker pool is set up here, once per process: the first sizing wins.
  if (const std::uint64_t threads = settings->parallelism.num_threads; threads != 0) {
    const platform::Status sized = platform::parallel::set_num_threads(threads);
    if (!sized.ok()) {
      platform::log::warn(kTarget, "Failed to configure worker thread pool to {} threads: {}",
                          threads, sized.error().message());
    }
  }
  if (!device_specific) settings->preprocessing.vendor = tavrine_core::LidarVendor::Ouster;
  return {std::move(settings), std::move(log_filter)};
}

// Step 7, with the interpreter lock held: CPython reads and writes the
// process environment only under it (os.environ, time.localtime), so the
// log filter goes in under it too, and the logger reads it right after
// (only the first Handle of a process installs it). The log filter is
// written even when loading failed after reaching its key. The error is the
// whole text of the RuntimeError.
platform::Status set_up_logging(const Loaded& loaded) {
  if (loaded.log_filter) {
    const platform::Status written = tavrine_core::write_log_filter(*loaded.log_filter);
    if (!written.ok()) {
      return platform::Error("Failed to load configuration: Failed to build configuration: " +
                             written.error().message());
    }
  }
  if (!loaded.settings.ok()) {
    return platform::Error("Failed to load configuration: " + loaded.settings.error().message());
  }
  platform::log::init();
  return {};
}

// What construction builds before the Handle's own state: the settings, the
// started engine and the sending end of its ready channel.
struct Built {
  tavrine_core::Settings settings;
  EngineParts engine;
  platform::channel::Sender<brisel::ReadySignal> ready;
};

// Steps 8 to 13, which read the calibration file and touch no Python object:
// run without the interpreter lock, as loading is, so that a file slow to
// come stops only the constructing thread. The error is the whole text of
// the RuntimeError.
platform::Result<Built> start(tavrine_core::Settings settings) {
  auto [ready_sender, ready_receiver] = platform::channel::unbounded<brisel::ReadySignal>();
  platform::Result<EngineParts> engine = start_engine(settings, std::move(ready_receiver));
  if (!engine.ok()) {
    return platform::Error("Failed to initialize Brisel: " + engine.error().message());
  }
  return Built{std::move(settings), std::move(*engine), std::move(ready_sender)};
}

// Releases everything a Handle owns, waiting for its processing thread
// without the interpreter lock. Runs with the interpreter lock held.
void close(HandleState* state) {
  state->closed_flag->store(true);
  std::unique_ptr<brisel::Preprocessor> preprocessor;
  {
    std::lock_guard lock(state->preprocessor_slot->mutex);
    preprocessor = std::move(state->preprocessor_slot->preprocessor);
  }
  preprocessor.reset();  // closes the intake: the preprocessing threads end
  if (state->processing_thread) {
    std::thread thread = std::move(*state->processing_thread);
    state->processing_thread.reset();
    if (thread.get_id() == std::this_thread::get_id() || g_interpreter_exiting.load()) {
      // From inside a callback on that very thread, or while the interpreter
      // shuts down (its lock may never come back to the thread): it ends on
      // its own once the frame channel disconnects.
      thread.detach();
    } else {
      GilRelease nogil;  // lets a callback delivery in progress finish
      thread.join();
    }
  }
  PyObject* callable = nullptr;
  {
    std::lock_guard lock(state->callback_slot->mutex);
    callable = std::exchange(state->callback_slot->callable, nullptr);
  }
  Py_XDECREF(callable);
  delete state;  // queued results are discarded undelivered
}

PyObject* handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"config_path", "device_specific_pointcloud2", nullptr};
  PyObject* path_arg = Py_None;
  PyObject* device_arg = Py_True;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:Handle", const_cast<char**>(keywords),
                                   &path_arg, &device_arg)) {
    return nullptr;
  }
  std::optional<std::string> config_path;
  if (path_arg != Py_None) {
    std::string text;
    if (!convert::to_text(path_arg, text)) return convert::name_argument("config_path"), nullptr;
    config_path = std::move(text);
  }
  bool device_specific = true;
  if (!convert::to_flag(device_arg, device_specific)) {
    return convert::name_argument("device_specific_pointcloud2"), nullptr;
  }

  // No Python object is touched while the lock is let go. Should a shutting-
  // down interpreter end this thread as it takes the lock back, what was
  // built is released on the way out (the preprocessing threads end with
  // their inputs); the processing thread is started only after.
  Loaded loaded = [&] {
    GilRelease nogil;
    return load(config_path, device_specific);
  }();
  if (const platform::Status logging = set_up_logging(loaded); !logging.ok()) {
    return raise_runtime(logging.error().message());
  }
  platform::Result<Built> built = [&] {
    GilRelease nogil;
    return start(std::move(*loaded.settings));
  }();
  if (!built.ok()) return raise_runtime(built.error().message());
  const tavrine_core::Settings& settings = built->settings;
  EngineParts& engine = built->engine;
  auto [odometry_sender, odometry_receiver] =
      platform::channel::unbounded<tavrine_reg::OdometryRecord>();

  auto state = std::make_unique<HandleState>();
  state->settings = settings;
  state->transforms = base_link_transforms(settings);
  state->preprocessor_slot = std::make_shared<PreprocessorSlot>();
  state->preprocessor_slot->preprocessor = std::move(engine.preprocessor);
  state->odometry_receiver = std::make_shared<OdometryReceiver>();
  state->odometry_receiver->receiver = std::move(odometry_receiver);
  state->callback_slot = std::make_shared<CallbackSlot>();
  state->imu_init = std::make_shared<ImuInit>(settings.imu.initial_setup);
  state->imu_init->sink = std::move(engine.imu_init_sink);
  state->closed_flag = std::make_shared<std::atomic<bool>>(false);

  ProcessingContext context{
      std::move(engine.processor), settings,
      state->transforms,           std::move(engine.frames),
      std::move(odometry_sender),  std::move(built->ready),
      state->callback_slot,        state->closed_flag,
  };
  try {
    state->processing_thread.emplace(processing_loop, std::move(context));
  } catch (const std::system_error& e) {
    close(state.release());
    return raise_runtime(std::string("Failed to start the processing thread: ") + e.what());
  }

  PyObject* self = PyType_GenericAlloc(type, 0);
  if (self == nullptr) {
    close(state.release());
    return nullptr;
  }
  as_handle(self)->state = state.release();
  as_handle(self)->holds = 0;
  return self;
}

// A callback that refers back to its Handle (a bound method of an object
// that keeps the Handle) makes a cycle; the collector sees it through these
// two and closes the Handle like any other.
int handle_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (HandleState* state = as_handle(self)->state) {
    // Written only with the interpreter lock held, which the collector holds.
    Py_VISIT(state->callback_slot->callable);
  }
  return 0;
}

int handle_clear(PyObject* self) {
  if (HandleState* state = as_handle(self)->state) {
    PyObject* callable = nullptr;
    {
      std::lock_guard lock(state->callback_slot->mutex);
      callable = std::exchange(state->callback_slot->callable, nullptr);
    }
    Py_XDECREF(callable);
  }
  return 0;
}

void handle_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  if (HandleState* state = std::exchange(as_handle(self)->state, nullptr)) close(state);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

PyObject* handle_version(PyObject*, PyObject*) { return PyUnicode_FromString(TAVRINE_VERSION); }

// A C++ exception must never unwind into the interpreter, which would end
// the process: at the boundary, memory running out (or a size past what any
// allocation can hold) becomes MemoryError and any other escaped exception a
// RuntimeError with its text.
template <auto Function>
struct Guarded;

template <class... Args, PyObject* (*Function)(Args...)>
struct Guarded<Function> {
  static PyObject* call(Args... args) {
    try {
      return Function(args...);
    } catch (abi::__forced_unwind&) {
      // A thread that reaches for the interpreter lock while the interpreter
      // shuts down is ended by unwinding it; that unwinding must go on.
      throw;
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    } catch (const std::length_error&) {
      return PyErr_NoMemory();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
      PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
  }
};

// A method of the table: guarded, cast to the one pointer type it is stored as.
template <auto Function>
PyCFunction as_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Guarded<Function>::call));
}

PyMethodDef g_methods[] = {
    {"set_callback", as_method<handle_set_callback>(), METH_VARARGS | METH_KEYWORDS,
     "set_callback($self, callback)\n--\n\n"
     "Set an odometry callback (async) like `tavrine_set_callback` in the C bindings.\n\n"
     "Semantics (mirrors C):\n"
     "- If a callback is set (non-None), odometry results are delivered to the callback from a\n"
     "  background thread and are NOT queued for `try_recv()` / `recv()`.\n"
     "- If callback is None, results are queued and can be consumed via `try_recv()` / "
     "`recv()`."},
    {"clear_callback", as_method<handle_clear_callback>(), METH_NOARGS,
     "clear_callback($self)\n--\n\n"
     "Disable odometry callback (equivalent to `set_callback(None)`)."},
    {"add_imu", as_method<handle_add_imu>(), METH_VARARGS | METH_KEYWORDS,
     "add_imu($self, timestamp_sec, timestamp_nanosec, orientation, orientation_covariance, "
     "angular_velocity, angular_velocity_covariance, linear_acceleration, "
     "linear_acceleration_covariance)\n--\n\n"
     "Add an IMU message"},
    {"add_imu_ros", as_method<handle_add_imu_ros>(), METH_VARARGS | METH_KEYWORDS,
     "add_imu_ros($self, imu)\n--\n\n"
     "Add a ROS2 `sensor_msgs/msg/Imu` Python object directly.\n\n"
     "Works with messages coming from `mcap_ros2` or `rclpy`."},
    {"add_odom", as_method<handle_add_odom>(), METH_VARARGS | METH_KEYWORDS,
     "add_odom($self, timestamp_sec, timestamp_nanosec, twist_linear, twist_angular, "
     "twist_covariance)\n--\n\n"
     "Add an odometry message"},
    {"add_odom_ros", as_method<handle_add_odom_ros>(), METH_VARARGS | METH_KEYWORDS,
     "add_odom_ros($self, odom)\n--\n\n"
     "Add a ROS2 `nav_msgs/msg/Odometry` Python object directly.\n\n"
     "Only uses `header.stamp` and `twist` fields."},
    {"add_pointcloud", as_method<handle_add_pointcloud>(), METH_VARARGS | METH_KEYWORDS,
     "add_pointcloud($self, cloud, timestamp_sec=None, timestamp_nanosec=None)\n--\n\n"
     "Add a point cloud\n"
     "\n"
     "Accepts multiple input formats:\n"
     "1. PointCloud2 dict (ROS2 format)\n"
     "2. Numpy array (Nx3/Nx4/Nx5)\n"
     "   - Nx3: [x, y, z]\n"
     "   - Nx4: [x, y, z, t] where `t` is `uint32` nanoseconds offset (relative to header "
     "timestamp)\n"
     "   - Nx5: [x, y, z, intensity, t]\n"
     "3. List of points with the same shapes as above\n"
     "\n"
     "Timestamp semantics:\n"
     "- For dict/ROS2 PointCloud2: uses `header.stamp` as the scan reference time.\n"
     "- For numpy/list inputs: you must provide `timestamp_sec`/`timestamp_nanosec` which "
     "become the\n"
     "  scan header timestamp (absolute), and optional per-point `t` values are interpreted "
     "as\n"
     "  nanoseconds offset relative to that header time."},
    {"add_pointcloud2_ros", as_method<handle_add_pointcloud2_ros>(), METH_VARARGS | METH_KEYWORDS,
     "add_pointcloud2_ros($self, cloud)\n--\n\n"
     "Add a ROS2 `sensor_msgs/msg/PointCloud2` Python object directly."},
    {"try_recv", as_method<handle_try_recv>(), METH_NOARGS,
     "try_recv($self)\n--\n\nTry to receive odometry (non-blocking)"},
    {"recv", as_method<handle_recv>(), METH_NOARGS, "recv($self)\n--\n\nBlocking receive odometry"},
    {"version", as_method<handle_version>(), METH_NOARGS | METH_STATIC,
     "version()\n--\n\nGet version"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("Handle(config_path=None, device_specific_pointcloud2=True)\n--"
                                  "\n\nPython wrapper for Tavrine handle")},
    {Py_tp_new, reinterpret_cast<void*>(&Guarded<handle_new>::call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(handle_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(handle_clear)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "tavrine.Handle", sizeof(HandleObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_slots,
};

}  // namespace

Hold::Hold(PyObject* self, Kind kind) noexcept : kind_(kind) {
  HandleObject* handle = as_handle(self);
  if (kind == Kind::Shared) {
    if (handle->holds < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    ++handle->holds;
  } else {
    if (handle->holds != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return;
    }
    handle->holds = -1;
  }
  handle_ = handle;
}

Hold::~Hold() {
  if (handle_ == nullptr) return;
  if (kind_ == Kind::Shared) {
    --handle_->holds;
  } else {
    handle_->holds = 0;
  }
}

namespace {

// Interpreters before 3.10 drop the signature line from a heap type's doc
// string, so inspect.signature finds none; the type then carries an explicit
// __signature__ with the same parameters.
bool add_signature(PyObject* type) {
  Ref text(PyObject_GetAttrString(type, "__text_signature__"));
  if (!text) return false;
  if (text.get() != Py_None) return true;
  Ref inspect(PyImport_ImportModule("inspect"));
  if (!inspect) return false;
  Ref parameter(PyObject_GetAttrString(inspect.get(), "Parameter"));
  Ref kind(parameter ? PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD") : nullptr);
  if (!kind) return false;
  auto make = [&](const char* name, PyObject* fallback) {
    Ref args(Py_BuildValue("(sO)", name, kind.get()));
    Ref kwargs(Py_BuildValue("{sO}", "default", fallback));
    return Ref(args && kwargs ? PyObject_Call(parameter.get(), args.get(), kwargs.get()) : nullptr);
  };
  Ref first = make("config_path", Py_None);
  Ref second = make("device_specific_pointcloud2", Py_True);
  if (!first || !second) return false;
  Ref signature(
      PyObject_CallMethod(inspect.get(), "Signature", "([OO])", first.get(), second.get()));
  return signature && PyObject_SetAttrString(type, "__signature__", signature.get()) == 0;
}

}  // namespace

PyObject* make_handle_type(PyObject*) {
  Ref type(PyType_FromSpec(&g_spec));
  if (!type || !add_signature(type.get())) return nullptr;
  return type.release();
}

}  // namespace tavrine_py
