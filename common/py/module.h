// The module-namespace contract, and module initialisation.
//
// A module reads its constants, tables and some of its own functions by name
// at every use, exactly as Python code of the module would through its
// globals: a host that assigns `module.NAME = value` is seen at the next
// call. Where the C++ work may stand in for a Python-level operation, it
// does so only while the name still holds the module's own object
// (is_own); otherwise the object found is used as Python code would use it.
//
// Each module instance keeps its state (its namespace, its own objects, the
// values fixed at import) in per-module state reached from the function's
// own module object, so two instances of a module never read each other's
// names. Subinterpreters are refused at import.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/py/object.h"

namespace parlune {

// Turns the C++ exception being handled into the pending Python error.
inline void set_python_error() noexcept {
  try {
    throw;
  } catch (nb::python_error &e) {
    e.restore();
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (const std::out_of_range &e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::overflow_error &e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::logic_error &e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

// The state of one module instance. Each module derives its own state from
// it and defines exec(), which fills the namespace at import.
class Module {
 public:
  explicit Module(PyObject *module) : module_(module) {}
  virtual ~Module() { clear(); }
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  // Fills the namespace; runs once, as the module's execution step.
  virtual void exec() = 0;

  PyObject *module() const { return module_; }
  // The namespace (borrowed: it lives as long as the module).
  PyObject *dict() const { return PyModule_GetDict(module_); }

  // --- Reads at the moment of use -----------------------------------------

  // The object bound under `name` now. A missing name raises NameError, as a
  // global look-up would. The reference is the caller's own, so the object
  // stays alive while Python code that the caller runs rebinds the name.
  nb::object get(Name name) const {
    PyObject *value = PyDict_GetItemWithError(dict(), name.get());
    if (!value) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text());
      throw nb::python_error();
    }
    return nb::borrow(value);
  }

  // The object bound under `name` now, or an invalid object when unbound.
  nb::object peek(Name name) const {
    PyObject *value = PyDict_GetItemWithError(dict(), name.get());
    if (!value && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(value);
  }

  // float(value) of the name now.
  double get_float(Name name) const {
    const nb::object value = get(name);
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0) check(!PyErr_Occurred());
    return d;
  }

  // operator.index(value) of the name now, as a C long long.
  long long get_index(Name name) const { return to_index(get(name)); }

  // Binds `name` in the namespace (at import).
  void set(Name name, nb::handle value) const {
    check(PyDict_SetItem(dict(), name.get(), value.ptr()) == 0);
  }

  // --- The module's own objects --------------------------------------------

  // Remembers the object bound under `name` now as the module's own. A
  // mutable table (set, dict, list) is remembered with a copy of its
  // contents, so that a table changed in place no longer counts as own.
  // An object the C++ work stands in for through some of its attributes
  // (the `sub` of an imported `re`, say) is remembered with the objects
  // those `attrs` hold now, and counts as own only while they are the same.
  void keep_own(Name name, std::initializer_list<Name> attrs = {}) {
    const nb::object obj = get(name);
    nb::object snapshot;
    PyObject *o = obj.ptr();
    if (Py_TYPE(o) == &PySet_Type) snapshot = steal_or_throw(PyFrozenSet_New(o));
    else if (PyDict_CheckExact(o)) snapshot = steal_or_throw(PyDict_Copy(o));
    else if (PyList_CheckExact(o)) snapshot = steal_or_throw(PyList_GetSlice(o, 0, PY_SSIZE_T_MAX));
    std::vector<OwnAttr> held;
    for (Name attr : attrs) held.push_back({attr, getattr(obj, attr)});
    for (Own &entry : own_) {
      if (entry.name == name) {
        entry.original = obj;
        entry.snapshot = snapshot;
        entry.attrs = std::move(held);
        return;
      }
    }
    own_.push_back({name, obj, snapshot, std::move(held)});
  }

  // Whether `obj` is the module's own object for `name`, unchanged.
  bool is_own(Name name, nb::handle obj) const {
    for (const Own &entry : own_) {
      if (!(entry.name == name)) continue;
      if (!entry.original.is_valid() || obj.ptr() != entry.original.ptr()) return false;
      for (const OwnAttr &attr : entry.attrs)
        if (getattr(obj, attr.name).ptr() != attr.value.ptr()) return false;
      return !entry.snapshot.is_valid() || same_contents(obj.ptr(), entry.snapshot.ptr());
    }
    return false;
  }

  // The object bound under `name` now, and whether it is the module's own.
  struct Found {
    nb::object obj;
    bool own;
  };
  Found get_own(Name name) const {
    nb::object obj = get(name);
    const bool own = is_own(name, obj);
    return {std::move(obj), own};
  }

  // --- Values fixed at import ----------------------------------------------

  // Keeps the value bound under `name` now (a parameter default that names
  // a constant is fixed at import and does not follow later changes).
  void capture(Name name) {
    nb::object value = get(name);
    for (Captured &entry : captured_) {
      if (entry.name == name) {
        entry.value = std::move(value);
        return;
      }
    }
    captured_.push_back({name, std::move(value)});
  }

  nb::handle captured(Name name) const {
    for (const Captured &entry : captured_)
      if (entry.name == name && entry.value.is_valid()) return entry.value;
    raise_format(PyExc_SystemError, "no import-time value of '%s'", name.text());
  }

  // --- Garbage collection --------------------------------------------------

  // Objects the derived state keeps besides the ones above.
  virtual int traverse_more(visitproc, void *) { return 0; }
  virtual void clear_more() {}

  int traverse(visitproc visit, void *arg) {
    for (const Own &e : own_) {
      Py_VISIT(e.original.ptr());
      Py_VISIT(e.snapshot.ptr());
      for (const OwnAttr &a : e.attrs) Py_VISIT(a.value.ptr());
    }
    for (const Captured &e : captured_) Py_VISIT(e.value.ptr());
    return traverse_more(visit, arg);
  }

  void clear() {
    own_.clear();
    captured_.clear();
    clear_more();
  }

 private:
  static bool same_contents(PyObject *a, PyObject *b) {
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    check(eq >= 0);
    return eq != 0;
  }

  struct OwnAttr {
    Name name;
    nb::object value;
  };
  struct Own {
    Name name;
    nb::object original, snapshot;
    std::vector<OwnAttr> attrs;
  };
  struct Captured {
    Name name;
    nb::object value;
  };

  PyObject *module_;  // borrowed: the state lives inside the module
  std::vector<Own> own_;
  std::vector<Captured> captured_;
};

// The state of the module object `module` (a module made by PARLUNE_MODULE
// with the state type S).
template <class S>
S &state_of(PyObject *module) {
  Module *m = *static_cast<Module **>(PyModule_GetState(module));
  if (!m) raise(PyExc_SystemError, "the module is not initialised");
  return static_cast<S &>(*m);
}

namespace detail {

inline Module *&state_slot(PyObject *module) {
  return *static_cast<Module **>(PyModule_GetState(module));
}

template <class S>
int module_exec(PyObject *module) {
  try {
    // Before 3.12 a module cannot declare that it refuses subinterpreters,
    // and from 3.12 on the runtime honours that declaration only for
    // isolated ones, letting a legacy subinterpreter load the module; so
    // every subinterpreter is turned away here. NumPy, which every module
    // here uses, does not support them either.
    if (PyInterpreterState_Get() != PyInterpreterState_Main())
      raise_format(PyExc_ImportError, "module %s does not support loading in subinterpreters",
                   PyModule_GetName(module));
    Module *&slot = state_slot(module);
    slot = new S(module);
    slot->exec();
    return 0;
  } catch (...) {
    set_python_error();
    return -1;
  }
}

inline int module_traverse(PyObject *module, visitproc visit, void *arg) {
  Module *m = PyModule_GetState(module) ? state_slot(module) : nullptr;
  return m ? m->traverse(visit, arg) : 0;
}

inline int module_clear(PyObject *module) {
  Module *m = PyModule_GetState(module) ? state_slot(module) : nullptr;
  if (m) m->clear();
  return 0;
}

inline void module_free(void *module) {
  PyObject *obj = static_cast<PyObject *>(module);
  if (!PyModule_GetState(obj)) return;
  Module *&m = state_slot(obj);
  delete m;
  m = nullptr;
}

}  // namespace detail
}  // namespace parlune

#if PY_VERSION_HEX >= 0x030C0000
#define PARLUNE_MODULE_SLOTS \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define PARLUNE_MODULE_SLOTS
#endif

// PARLUNE_MODULE(name, State) defines PyInit_<name> with multi-phase
// initialisation over the public C API: the runtime creates the module
// object, then runs State::exec() as the execution step. An error raised
// there reaches the importer unchanged.
#define PARLUNE_MODULE(name, State)                                                 \
  static PyModuleDef_Slot parlune_##name##_slots[] = {                              \
      {Py_mod_exec, reinterpret_cast<void *>(&parlune::detail::module_exec<State>)}, \
      PARLUNE_MODULE_SLOTS{0, nullptr}};                                             \
  static PyModuleDef parlune_##name##_def = {                                       \
      PyModuleDef_HEAD_INIT, #name, nullptr, sizeof(parlune::Module *), nullptr,     \
      parlune_##name##_slots, parlune::detail::module_traverse,                     \
      parlune::detail::module_clear, parlune::detail::module_free};                 \
  PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&parlune_##name##_def); }
