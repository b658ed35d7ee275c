// Name look-ups in a module's namespace at the moment of use.
//
// The modules read their constants (and some of their own functions) by name
// at every use, exactly as Python code of the module would through its
// globals, so a host that assigns `module.NAME = value` sees the change at
// the next call.
#pragma once

#include <nanobind/nanobind.h>

namespace parlune {

namespace nb = nanobind;

// An interned Python string made once, on first use, and kept for the life
// of the process.
class Name {
 public:
  explicit Name(const char *text) : text_(text) {}
  PyObject *get() const {
    if (!obj_) {
      obj_ = PyUnicode_InternFromString(text_);
      if (!obj_) throw nb::python_error();
    }
    return obj_;
  }
  const char *text() const { return text_; }

 private:
  const char *text_;
  mutable PyObject *obj_ = nullptr;
};

class Namespace {
 public:
  // Called once from the module's execution step.
  void bind(nb::handle module) {
    dict_ = PyModule_GetDict(module.ptr());  // borrowed, lives with the module
  }

  // The object bound under `name` now. A missing name raises NameError, as
  // a Python global look-up would. The reference is the caller's own, so the
  // object stays alive while Python code that the caller runs rebinds the
  // name.
  nb::object lookup(const Name &name) const {
    PyObject *value = PyDict_GetItemWithError(dict_, name.get());
    if (!value) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text());
      throw nb::python_error();
    }
    return nb::borrow(value);
  }

  nb::object operator[](const Name &name) const { return lookup(name); }

  PyObject *dict() const { return dict_; }

 private:
  PyObject *dict_ = nullptr;
};

// Raises the pending Python error as a C++ exception when `ok` is false.
inline void check(bool ok) {
  if (!ok) throw nb::python_error();
}

// Steals a new reference, raising the pending error when it is null.
inline nb::object steal_or_throw(PyObject *obj) {
  if (!obj) throw nb::python_error();
  return nb::steal(obj);
}

// Python's truth test of a value; raises what the value's __bool__ raises.
inline bool truth(nb::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  check(t >= 0);
  return t != 0;
}

// obj.<name>()
inline nb::object call_method0(PyObject *obj, const Name &name) {
  return steal_or_throw(PyObject_CallMethodNoArgs(obj, name.get()));
}

}  // namespace parlune
