/*
 * Carries errors both ways between the engine and Python. raise() and raise_runtime() go through
 * raise_with() to set an exception, while take_error_text() removes the pending one and formats it
 * through text_of(). These functions work on the interpreter's error state, so the caller must
 * hold the interpreter lock.
 */
#include "errors.hpp"

#include "py_ref.hpp"

namespace tavrine_py {
namespace {

std::string text_of(PyObject* object) {
  if (object == nullptr) return {};
  Ref text(into_interpreter([object] { return PyObject_Str(object); }));  // may run Python code
  if (!text) {
    // A failing __str__ leaves its own exception pending; it is dropped so that describing one
    // error does not raise another.
    PyErr_Clear();
    return "<unprintable>";
  }
  Ref bytes(PyUnicode_AsEncodedString(text.get(), "utf-8", "replace"));
  if (!bytes) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return PyBytes_AsString(bytes.get());
}

}  // namespace

PyObject* exception_for(platform::ErrorKind kind) noexcept {
  switch (kind) {
    case platform::ErrorKind::Value: return PyExc_ValueError;
    case platform::ErrorKind::Type: return PyExc_TypeError;
    case platform::ErrorKind::Overflow: return PyExc_OverflowError;
    case platform::ErrorKind::Key: return PyExc_KeyError;
    case platform::ErrorKind::Attribute: return PyExc_AttributeError;
    case platform::ErrorKind::Runtime: break;
  }
  // Runtime and any value outside the listed kinds end up here.
  return PyExc_RuntimeError;
}

namespace {

// The whole message, NUL characters included (a C string would stop there).
PyObject* raise_with(PyObject* type, const std::string& message) noexcept {
  Ref text(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // If decoding fails, Python has already set an error for that, so the null return still comes
  // with an exception.
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

}  // namespace

PyObject* raise(const platform::Error& error) noexcept {
  return raise_with(exception_for(error.kind()), error.message());
}

PyObject* raise_runtime(const std::string& message) noexcept {
  return raise_with(PyExc_RuntimeError, message);
}

std::string take_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // PyErr_Fetch hands over ownership of all three references, and each may be null. With no error
  // pending the result is "<unknown>: ".
  Ref type_ref(type), value_ref(value), traceback_ref(traceback);
  std::string name = "<unknown>";
  if (type != nullptr) {
    Ref type_name(PyObject_GetAttrString(type, "__name__"));
    if (type_name) {
      name = text_of(type_name.get());
    } else {
      PyErr_Clear();
    }
  }
  return name + ": " + text_of(value);
}

}  // namespace tavrine_py
