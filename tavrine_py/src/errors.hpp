#pragma once

// The one place where engine error values become Python exceptions.

#include <Python.h>

#include <string>

#include "platform/error.hpp"

namespace tavrine_py {

/// The exception type for an error kind.
PyObject* exception_for(platform::ErrorKind kind) noexcept;

/// Sets the Python error for `error` (type from its kind); returns null so
/// that callers can `return raise(...)`.
PyObject* raise(const platform::Error& error) noexcept;

/// Sets a RuntimeError with `message`; returns null.
PyObject* raise_runtime(const std::string& message) noexcept;

/// The set Python error as "TypeName: message", cleared; for log records.
std::string take_error_text();

}  // namespace tavrine_py
