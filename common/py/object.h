// Small tools for working with Python objects from C++: interned names,
// error raising, owned references and the truth test.
//
// Every binding raises a Python error by setting it and throwing
// nb::python_error; the function entry points (function.h) hand it back to
// the interpreter unchanged.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>

namespace parlune {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Interned names
//
// "SAMPLE_RATE"_n is the interned str "SAMPLE_RATE", made on first use and
// kept for the life of the process. The one way to name a module global, an
// attribute, a method or a record key.

struct NameSlot {
  const char *text;
  PyObject *obj;
};

template <std::size_t N>
struct NameLiteral {
  char text[N];
  constexpr NameLiteral(const char (&s)[N]) { std::copy_n(s, N, text); }
};

template <NameLiteral L>
inline NameSlot name_slot{L.text, nullptr};

class Name {
 public:
  constexpr explicit Name(NameSlot *slot) : slot_(slot) {}
  PyObject *get() const {
    if (!slot_->obj) {
      slot_->obj = PyUnicode_InternFromString(slot_->text);
      if (!slot_->obj) throw nb::python_error();
    }
    return slot_->obj;
  }
  const char *text() const { return slot_->text; }
  NameSlot *slot() const { return slot_; }
  bool operator==(const Name &other) const { return slot_ == other.slot_; }

 private:
  NameSlot *slot_;
};

inline namespace literals {
template <NameLiteral L>
constexpr Name operator""_n() {
  return Name(&name_slot<L>);
}
}  // namespace literals

// ---------------------------------------------------------------------------
// Errors and references

// Raises the pending Python error as a C++ exception when `ok` is false.
inline void check(bool ok) {
  if (!ok) throw nb::python_error();
}

// Takes over a new reference, raising the pending error when it is null.
inline nb::object steal_or_throw(PyObject *obj) {
  if (!obj) throw nb::python_error();
  return nb::steal(obj);
}

// Sets a Python error of the given type and raises it.
[[noreturn]] inline void raise(PyObject *type, const char *message) {
  PyErr_SetString(type, message);
  throw nb::python_error();
}

// Sets a Python error with a printf-style message (PyUnicode_FromFormat
// codes) and raises it.
template <class... Args>
[[noreturn]] void raise_format(PyObject *type, const char *format, Args... args) {
  PyErr_Format(type, format, args...);
  throw nb::python_error();
}

// Python's truth test of a value; raises what the value's __bool__ raises.
inline bool truth(nb::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  check(t >= 0);
  return t != 0;
}

// getattr(obj, name)
inline nb::object getattr(nb::handle obj, Name name) {
  return steal_or_throw(PyObject_GetAttr(obj.ptr(), name.get()));
}

// obj.<name>(*args): a method call with positional arguments.
template <class... Args>
nb::object call_method(nb::handle obj, Name name, Args... args) {
  PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
  return steal_or_throw(PyObject_VectorcallMethod(
      name.get(), argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// fn(*args): a call with positional arguments.
template <class... Args>
nb::object call(nb::handle fn, Args... args) {
  PyObject *argv[] = {nullptr, nb::handle(args).ptr()...};
  return steal_or_throw(
      PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A new Python float or int.
inline nb::object py_float(double v) { return steal_or_throw(PyFloat_FromDouble(v)); }
inline nb::object py_int(long long v) { return steal_or_throw(PyLong_FromLongLong(v)); }

}  // namespace parlune
