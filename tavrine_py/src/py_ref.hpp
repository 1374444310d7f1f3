#pragma once

// A thin RAII layer over the interpreter's reference counts and its lock.
// Every Python object the binding keeps lives in a Ref, so that each path out
// of a function, errors included, releases what it took.

#include <Python.h>
#include <cxxabi.h>

#include <utility>

namespace tavrine_py {

/// Set on a thread that the interpreter ended while the thread waited to take
/// its lock back (the interpreter does that once it shuts down, by unwinding
/// the thread). The lock is then not held, so the releases on the way out
/// (references, the lock itself) must not run: they are skipped, and what
/// they would release is left to the ending process.
inline thread_local bool t_lock_lost = false;

/// Runs `call`, a call into the interpreter that may let go of its lock and
/// take it back (Python code, I/O); if the interpreter ends the thread
/// meanwhile, marks the lock lost before the unwinding goes on. Nothing in
/// `call` itself may release a reference on the way out.
template <class F>
decltype(auto) into_interpreter(F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (abi::__forced_unwind&) {
    t_lock_lost = true;
    throw;
  }
}

/// An owned (strong) reference; releases it on destruction. Must be
/// destroyed with the interpreter lock held (or with the lock lost, when it
/// releases nothing).
class Ref {
 public:
  Ref() = default;
  /// Takes over a new reference (the result of a call that returns one);
  /// null stands for a failed call with the Python error set.
  explicit Ref(PyObject* owned) noexcept : object_(owned) {}
  Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (!t_lock_lost) Py_XDECREF(object_);
  }

  /// A new reference to a borrowed object.
  static Ref borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  /// Gives the reference up to the caller (e.g. as a function's result).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
};

/// Holds the interpreter lock for its lifetime, from any thread. Not
/// noexcept: while the interpreter shuts down, a thread that asks for its
/// lock is ended by an unwinding that must be let through.
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() {
    if (!t_lock_lost) PyGILState_Release(state_);
  }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

/// Lets go of the interpreter lock for its lifetime (the calling thread must
/// hold it); takes it back on destruction. While the interpreter shuts down,
/// taking it back ends the thread by unwinding it, so the destructor must let
/// that unwinding through (a destructor is noexcept unless declared
/// otherwise, and the unwinding would then abort the process).
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) {
    into_interpreter([this] { PyEval_RestoreThread(state_); });
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace tavrine_py
