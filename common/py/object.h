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
#include <array>
#include <cstddef>
#include <initializer_list>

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

// getattr(obj, name, fallback): the fallback when the attribute is missing
// (an AttributeError), any other error raised. An invalid fallback tells a
// missing attribute from one that holds None, as hasattr() does.
inline nb::object getattr(nb::handle obj, Name name, nb::handle fallback) {
  PyObject *value = PyObject_GetAttr(obj.ptr(), name.get());
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return fallback.is_valid() ? nb::borrow(fallback) : nb::object();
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

// A new Python float, int or str.
inline nb::object py_float(double v) { return steal_or_throw(PyFloat_FromDouble(v)); }
inline nb::object py_int(long long v) { return steal_or_throw(PyLong_FromLongLong(v)); }
inline nb::object py_str(const char *utf8) { return steal_or_throw(PyUnicode_FromString(utf8)); }

// setattr(obj, name, value)
inline void setattr(nb::handle obj, Name name, nb::handle value) {
  check(PyObject_SetAttr(obj.ptr(), name.get(), value.ptr()) == 0);
}

// obj[key], obj[index] and obj[key] = value
inline nb::object get_item(nb::handle obj, Name key) {
  return steal_or_throw(PyObject_GetItem(obj.ptr(), key.get()));
}
inline nb::object get_item(nb::handle obj, long long index) {
  return steal_or_throw(PyObject_GetItem(obj.ptr(), py_int(index).ptr()));
}
inline void set_item(nb::handle obj, nb::handle key, nb::handle value) {
  if (PyDict_CheckExact(obj.ptr())) check(PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr()) == 0);
  else check(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) == 0);
}
inline void set_item(nb::handle obj, Name key, nb::handle value) { set_item(obj, nb::handle(key.get()), value); }

// [a, b, ...]
template <class... Items>
nb::object list_of(Items... items) {
  nb::object list = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(sizeof...(Items))));
  Py_ssize_t i = 0;
  (PyList_SET_ITEM(list.ptr(), i++, nb::borrow(nb::handle(items)).release().ptr()), ...);
  return list;
}

// mapping.get(key): None when the key is missing; a value without a `get`
// operation fails with the runtime's attribute error.
inline nb::object get_or_none(nb::handle mapping, nb::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!v) {
      check(!PyErr_Occurred());
      return nb::none();
    }
    return nb::borrow(v);
  }
  return call_method(mapping, Name(&name_slot<"get">), key);
}
inline nb::object get_or_none(nb::handle mapping, Name key) { return get_or_none(mapping, nb::handle(key.get())); }

// Python's arithmetic on any objects: a + b, a - b, a * b, a / b, int(a).
inline nb::object add(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
inline nb::object subtract(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline nb::object multiply(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline nb::object divide(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline nb::object to_int(nb::handle a) { return steal_or_throw(PyNumber_Long(a.ptr())); }

// operator.index(a) as a C long long (OverflowError beyond its range).
inline long long to_index(nb::handle a) {
  const nb::object index = steal_or_throw(PyNumber_Index(a.ptr()));
  const long long n = PyLong_AsLongLong(index.ptr());
  if (n == -1) check(!PyErr_Occurred());
  return n;
}

// Python's comparison `a <op> b` (Py_LT, Py_EQ, ...): the object it gives,
// and its truth, with no shortcut for an object compared with itself
// (NaN == NaN is false).
inline nb::object rich_compare(nb::handle a, nb::handle b, int op) {
  return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
inline bool compare(nb::handle a, nb::handle b, int op) { return truth(rich_compare(a, b, op)); }

// iter(obj), and the next item of an iterator (an invalid object at its end).
inline nb::object iterate(nb::handle obj) { return steal_or_throw(PyObject_GetIter(obj.ptr())); }
inline nb::object next_item(nb::handle it) {
  PyObject *item = PyIter_Next(it.ptr());
  if (!item) check(!PyErr_Occurred());
  return nb::steal(item);
}

// The items of an iterable, as a Python for loop takes them:
//
//   for (const nb::object &take : parlune::each(takes)) ...
//
// iter() is called where the loop starts and next() before each pass; an
// error of either is raised. An item stays alive until the next one is in.
class Items {
 public:
  explicit Items(nb::handle iterable) : it_(iterate(iterable)) {}

  struct end_marker {};
  class iterator {
   public:
    explicit iterator(nb::handle it) : it_(it) { ++*this; }
    const nb::object &operator*() const { return item_; }
    iterator &operator++() {
      item_ = next_item(it_);
      return *this;
    }
    bool operator!=(end_marker) const { return item_.is_valid(); }

   private:
    nb::handle it_;
    nb::object item_;
  };

  iterator begin() const { return iterator(it_); }
  end_marker end() const { return {}; }

 private:
  nb::object it_;
};
inline Items each(nb::handle iterable) { return Items(iterable); }

}  // namespace parlune

namespace parlune {

// fn(*args) where the last `keys.size()` arguments go by keyword, under
// those names, in that order.
inline nb::object call_kw(nb::handle fn, std::initializer_list<nb::handle> args, std::initializer_list<Name> keys) {
  std::array<PyObject *, 16> argv{};
  if (args.size() >= argv.size() || keys.size() > args.size()) raise(PyExc_SystemError, "call_kw: bad arguments");
  std::size_t n = 0;
  for (nb::handle a : args) argv[1 + n++] = a.ptr();
  nb::object kwnames = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
  Py_ssize_t k = 0;
  for (Name key : keys) {
    PyObject *name = key.get();
    Py_INCREF(name);
    PyTuple_SET_ITEM(kwnames.ptr(), k++, name);
  }
  const std::size_t positional = n - keys.size();
  return steal_or_throw(
      PyObject_Vectorcall(fn.ptr(), argv.data() + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

// The runtime's error for unpacking `got` items into `expected` targets;
// `sized` for a tuple or list, whose length the runtime names from 3.14 on.
[[noreturn]] inline void raise_unpack(std::size_t expected, Py_ssize_t got, bool sized) {
  if (got < static_cast<Py_ssize_t>(expected))
    raise_format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zd)", expected, got);
#if PY_VERSION_HEX >= 0x030E0000
  if (sized) raise_format(PyExc_ValueError, "too many values to unpack (expected %zu, got %zd)", expected, got);
#else
  (void)sized;
#endif
  raise_format(PyExc_ValueError, "too many values to unpack (expected %zu)", expected);
}

// `a, b, ... = value` with N targets, as the runtime unpacks it: a tuple or
// list by its items, anything else by iterating it, with the runtime's
// errors.
template <std::size_t N>
std::array<nb::object, N> unpack(nb::handle value) {
  std::array<nb::object, N> out;
  PyObject *v = value.ptr();
  if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
    const bool tuple = PyTuple_CheckExact(v);
    const Py_ssize_t n = tuple ? PyTuple_GET_SIZE(v) : PyList_GET_SIZE(v);
    if (n != static_cast<Py_ssize_t>(N)) raise_unpack(N, n, true);
    for (std::size_t i = 0; i < N; ++i)
      out[i] = nb::borrow(tuple ? PyTuple_GET_ITEM(v, i) : PyList_GET_ITEM(v, i));
    return out;
  }
  PyObject *raw = PyObject_GetIter(v);
  if (!raw) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v))
      raise_format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(v)->tp_name);
    throw nb::python_error();
  }
  const nb::object it = nb::steal(raw);
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = next_item(it);
    if (!out[i].is_valid()) raise_unpack(N, static_cast<Py_ssize_t>(i), false);
  }
  if (next_item(it).is_valid()) raise_unpack(N, static_cast<Py_ssize_t>(N) + 1, false);
  return out;
}

}  // namespace parlune
