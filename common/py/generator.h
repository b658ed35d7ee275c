// Lazy sequences written in C++ that follow the generator protocol in full.
//
// A Body produces the items one request at a time: resume() yields the next
// item, hands the rest of the sequence to an iterator (as `yield from` does)
// or ends it. The sequence object around it gives Python what a generator
// gives: __iter__, __next__, send, throw and close, __name__ and
// __qualname__, closing on finalisation, and delegation that passes sent
// values, thrown exceptions and closing on to the iterator exactly as
// `yield from` passes them. After an error or close the sequence is
// finished for good.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <structmember.h>

#include <memory>
#include <string>

#include "common/py/module.h"
#include "common/py/object.h"

namespace parlune {

class GeneratorBody {
 public:
  virtual ~GeneratorBody() = default;

  struct Step {
    enum Kind { kYield, kDelegate, kReturn } kind;
    nb::object value;  // the item, or the iterable to delegate to
  };
  static Step yield(nb::object item) { return {Step::kYield, std::move(item)}; }
  static Step delegate(nb::object iterable) { return {Step::kDelegate, std::move(iterable)}; }
  static Step finish() { return {Step::kReturn, nb::object()}; }

  // Runs the body on to its next step. Raising ends the sequence. After a
  // delegation has run out, resume() is called again to go on.
  virtual Step resume() = 0;

  // The Python objects the body holds, for the garbage collector.
  virtual int traverse(visitproc visit, void *arg) = 0;
  virtual void clear() = 0;
};

// Makes the module's sequence type and registers it as a
// collections.abc.Generator. The module keeps the returned type.
nb::object make_generator_type(const Module &m);

// A new, not yet started sequence of `type` running `body`.
nb::object new_generator(nb::handle type, std::unique_ptr<GeneratorBody> body, const char *name,
                         const char *qualname);

namespace detail {

struct GeneratorObject {
  PyObject_HEAD
  GeneratorBody *body;
  PyObject *delegate;  // the iterator of a running hand-over, or null
  PyObject *name;
  PyObject *qualname;
  PyObject *weakrefs;
  enum State { kCreated, kSuspended, kRunning, kFinished } state;

  void finish() {
    state = kFinished;
    Py_CLEAR(delegate);
    if (body) {
      GeneratorBody *b = body;
      body = nullptr;
      delete b;
    }
  }
};

inline GeneratorObject *as_generator(PyObject *obj) { return reinterpret_cast<GeneratorObject *>(obj); }

// Marks the sequence running for the length of a scope.
class Running {
 public:
  explicit Running(GeneratorObject *g) : g_(g) {
    if (g_->state == GeneratorObject::kRunning) raise(PyExc_ValueError, "generator already executing");
    g_->state = GeneratorObject::kRunning;
  }
  ~Running() {
    if (g_->state == GeneratorObject::kRunning) g_->state = GeneratorObject::kSuspended;
  }

 private:
  GeneratorObject *g_;
};

// Within a generator, a StopIteration that escapes the body is turned into
// RuntimeError, as Python does.
inline void stop_iteration_to_runtime_error() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
  PyObject *t2, *v2, *tb2;
  PyErr_Fetch(&t2, &v2, &tb2);
  PyErr_NormalizeException(&t2, &v2, &tb2);
  Py_INCREF(value);
  PyException_SetCause(v2, value);
  PyException_SetContext(v2, value);
  PyErr_Restore(t2, v2, tb2);
  Py_XDECREF(type);
  Py_XDECREF(tb);
}

// The body's next step; the sequence ends on an error or when the body
// ends. Returns the item, or null with no error set at the end.
inline PyObject *run_body(GeneratorObject *g);

// One step of the running hand-over: `sent` null means next(). Returns the
// item, or null: with an error set when the iterator failed (the sequence
// then ends), without one when it ran out (the body then goes on).
inline PyObject *step_delegate(GeneratorObject *g, PyObject *sent) {
  PyObject *result;
  if (!sent || sent == Py_None) {
    result = Py_TYPE(g->delegate)->tp_iternext(g->delegate);
  } else {
    result = PyObject_CallMethodOneArg(g->delegate, "send"_n.get(), sent);
  }
  if (result) return result;
  Py_CLEAR(g->delegate);
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    PyErr_Clear();  // its return value is not used
  }
  return nullptr;
}

inline PyObject *run_body(GeneratorObject *g) {
  for (;;) {
    GeneratorBody::Step step;
    try {
      step = g->body->resume();
    } catch (...) {
      set_python_error();
      stop_iteration_to_runtime_error();
      return nullptr;
    }
    if (step.kind == GeneratorBody::Step::kYield) return step.value.release().ptr();
    if (step.kind == GeneratorBody::Step::kReturn) return nullptr;
    PyObject *it = PyObject_GetIter(step.value.ptr());
    if (!it) return nullptr;
    g->delegate = it;
    if (PyObject *item = step_delegate(g, nullptr)) return item;
    if (PyErr_Occurred()) return nullptr;
  }
}

// Settles the outcome of a resumption: an item leaves the sequence
// suspended, anything else finishes it.
inline PyObject *settle(GeneratorObject *g, PyObject *item) {
  if (item) {
    g->state = GeneratorObject::kSuspended;
    return item;
  }
  g->finish();
  return nullptr;
}

// send(value), and __next__ as send(None). At the end returns null with no
// error set (for __next__) or with StopIteration set (for send).
inline PyObject *generator_send(GeneratorObject *g, PyObject *value, bool raise_stop) {
  if (g->state == GeneratorObject::kRunning) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  if (g->state == GeneratorObject::kFinished) {
    if (raise_stop) PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  if (g->state == GeneratorObject::kCreated && value && value != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
    return nullptr;
  }
  g->state = GeneratorObject::kRunning;
  PyObject *item = nullptr;
  if (g->delegate) {
    item = step_delegate(g, value);
    if (!item && !PyErr_Occurred()) item = run_body(g);
  } else {
    item = run_body(g);
  }
  item = settle(g, item);
  if (!item && raise_stop && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return item;
}

inline PyObject *generator_iternext(PyObject *self) { return generator_send(as_generator(self), nullptr, false); }

inline PyObject *generator_send_method(PyObject *self, PyObject *value) {
  return generator_send(as_generator(self), value, true);
}

// getattr(obj, name, None) as the C API gives it: -1 on an error, 0 and
// null when missing, 1 and a new reference when found.
inline int optional_attr(PyObject *obj, PyObject *name, PyObject **out) {
  *out = PyObject_GetAttr(obj, name);
  if (*out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// close() of an iterator, if it has one: 0 on success.
inline int close_iterator(PyObject *it) {
  PyObject *close = nullptr;
  if (optional_attr(it, "close"_n.get(), &close) < 0) return -1;
  if (!close) return 0;
  PyObject *r = PyObject_CallNoArgs(close);
  Py_DECREF(close);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// The exception object that throw(typ[, val[, tb]]) raises.
inline PyObject *thrown_exception(PyObject *typ, PyObject *val, PyObject *tb) {
  if (tb == Py_None) tb = nullptr;
  if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject *exc;
  if (PyExceptionClass_Check(typ)) {
    if (val && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject *>(typ))) {
      exc = (Py_INCREF(val), val);
    } else if (!val || val == Py_None) {
      exc = PyObject_CallNoArgs(typ);
    } else if (PyTuple_Check(val)) {
      exc = PyObject_Call(typ, val, nullptr);
    } else {
      exc = PyObject_CallOneArg(typ, val);
    }
    if (!exc) return nullptr;
    if (!PyExceptionInstance_Check(exc)) {
      PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException", typ);
      Py_DECREF(exc);
      return nullptr;
    }
  } else if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = (Py_INCREF(typ), typ);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (tb) PyException_SetTraceback(exc, tb);
  return exc;
}

// Raises `exc` (a new reference, taken over) as the pending error.
inline void restore_exception(PyObject *exc) {
  PyObject *tb = PyException_GetTraceback(exc);
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, tb);
}

inline PyObject *generator_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  GeneratorObject *g = as_generator(self);
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    if (nargs > 3) PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    return nullptr;
  }
  if (g->state == GeneratorObject::kRunning) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  PyObject *exc = thrown_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
  if (!exc) return nullptr;
  if (g->delegate) {
    g->state = GeneratorObject::kRunning;
    PyObject *delegate = g->delegate;
    Py_INCREF(delegate);
    PyObject *item = nullptr;
    bool raise_here = false;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
      Py_CLEAR(g->delegate);
      if (close_iterator(delegate) < 0) Py_CLEAR(exc);  // the close error is raised instead
      raise_here = true;
    } else {
      PyObject *method = nullptr;
      if (optional_attr(delegate, "throw"_n.get(), &method) < 0) {
        Py_CLEAR(exc);
        raise_here = true;
      } else if (!method) {
        raise_here = true;
      } else {
        item = PyObject_Vectorcall(method, args, static_cast<std::size_t>(nargs), nullptr);
        Py_DECREF(method);
        if (!item) {
          Py_CLEAR(g->delegate);
          Py_CLEAR(exc);
          if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();  // the hand-over ran out: the body goes on
            item = run_body(g);
          }
        }
      }
    }
    Py_DECREF(delegate);
    if (raise_here) {
      if (exc) restore_exception(exc);
      g->finish();
      return nullptr;
    }
    Py_XDECREF(exc);
    item = settle(g, item);
    if (!item && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return item;
  }
  // Raised where the body stands; the body catches nothing.
  restore_exception(exc);
  g->finish();
  return nullptr;
}

inline PyObject *generator_close(PyObject *self, PyObject *) {
  GeneratorObject *g = as_generator(self);
  if (g->state == GeneratorObject::kRunning) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  PyObject *delegate = g->delegate;
  g->delegate = nullptr;
  const bool suspended = g->state == GeneratorObject::kSuspended;
  g->state = GeneratorObject::kRunning;
  int err = 0;
  if (delegate && suspended) err = close_iterator(delegate);
  Py_XDECREF(delegate);
  g->finish();
  if (err < 0) return nullptr;
  Py_RETURN_NONE;
}

inline PyObject *generator_iter(PyObject *self) {
  Py_INCREF(self);
  return self;
}

inline PyObject *generator_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}

inline PyObject *new_ref(PyObject *obj) {
  Py_INCREF(obj);
  return obj;
}

inline PyObject *generator_repr(PyObject *self) {
  return PyUnicode_FromFormat("<generator object %U at %p>", as_generator(self)->qualname, self);
}

inline void generator_finalize(PyObject *self) {
  GeneratorObject *g = as_generator(self);
  if (g->state != GeneratorObject::kSuspended) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject *r = generator_close(self, nullptr);
  if (r) Py_DECREF(r);
  else PyErr_WriteUnraisable(self);
  PyErr_Restore(type, value, tb);
}

inline int generator_traverse(PyObject *self, visitproc visit, void *arg) {
  GeneratorObject *g = as_generator(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(g->delegate);
  if (g->body) return g->body->traverse(visit, arg);
  return 0;
}

inline int generator_clear(PyObject *self) {
  GeneratorObject *g = as_generator(self);
  Py_CLEAR(g->delegate);
  if (g->body) g->body->clear();
  return 0;
}

inline void generator_dealloc(PyObject *self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  GeneratorObject *g = as_generator(self);
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (g->weakrefs) PyObject_ClearWeakRefs(self);
  g->finish();
  Py_CLEAR(g->name);
  Py_CLEAR(g->qualname);
  type->tp_free(self);
  Py_DECREF(type);
}

inline PyObject *get_name(PyObject *self, void *) { return new_ref(as_generator(self)->name); }
inline PyObject *get_qualname(PyObject *self, void *) { return new_ref(as_generator(self)->qualname); }
inline PyObject *get_running(PyObject *self, void *) {
  return PyBool_FromLong(as_generator(self)->state == GeneratorObject::kRunning);
}
inline PyObject *get_yieldfrom(PyObject *self, void *) {
  PyObject *d = as_generator(self)->delegate;
  return new_ref(d ? d : Py_None);
}

inline int set_str(PyObject *&slot, PyObject *value, const char *what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  Py_XDECREF(slot);
  slot = value;
  return 0;
}
inline int set_name(PyObject *self, PyObject *value, void *) {
  return set_str(as_generator(self)->name, value, "__name__");
}
inline int set_qualname(PyObject *self, PyObject *value, void *) {
  return set_str(as_generator(self)->qualname, value, "__qualname__");
}

}  // namespace detail

inline nb::object make_generator_type(const Module &m) {
  using namespace detail;
  static PyMethodDef methods[] = {
      {"send", reinterpret_cast<PyCFunction>(generator_send_method), METH_O,
       "send(arg) -> send 'arg' into the sequence,\nreturn next yielded value or raise StopIteration."},
      {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generator_throw)), METH_FASTCALL,
       "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in the sequence, return next yielded value or raise\nStopIteration."},
      {"close", generator_close, METH_NOARGS, "close() -> raise GeneratorExit inside the sequence."},
      {nullptr, nullptr, 0, nullptr}};
  static PyGetSetDef getset[] = {
      {"__name__", get_name, set_name, nullptr, nullptr},
      {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
      {"gi_running", get_running, nullptr, nullptr, nullptr},
      {"gi_yieldfrom", get_yieldfrom, nullptr, "object being iterated by yield from, or None", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMemberDef members[] = {
      {"__weaklistoffset__", T_PYSSIZET, offsetof(GeneratorObject, weakrefs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void *>(generator_new)},
      {Py_tp_dealloc, reinterpret_cast<void *>(generator_dealloc)},
      {Py_tp_finalize, reinterpret_cast<void *>(generator_finalize)},
      {Py_tp_traverse, reinterpret_cast<void *>(generator_traverse)},
      {Py_tp_clear, reinterpret_cast<void *>(generator_clear)},
      {Py_tp_iter, reinterpret_cast<void *>(generator_iter)},
      {Py_tp_iternext, reinterpret_cast<void *>(generator_iternext)},
      {Py_tp_repr, reinterpret_cast<void *>(generator_repr)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {Py_tp_members, members},
      {0, nullptr}};
  static std::string type_name;
  type_name = std::string(PyModule_GetName(m.module())) + ".generator";
  static PyType_Spec spec = {type_name.c_str(), sizeof(GeneratorObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
  nb::object type = steal_or_throw(PyType_FromModuleAndSpec(m.module(), &spec, nullptr));
  nb::object abc = steal_or_throw(PyImport_ImportModule("collections.abc"));
  call_method(getattr(abc, "Generator"_n), "register"_n, type);
  return type;
}

inline nb::object new_generator(nb::handle type, std::unique_ptr<GeneratorBody> body, const char *name,
                                const char *qualname) {
  nb::object n = steal_or_throw(PyUnicode_FromString(name));
  nb::object q = steal_or_throw(PyUnicode_FromString(qualname));
  auto *t = reinterpret_cast<PyTypeObject *>(type.ptr());
  PyObject *obj = t->tp_alloc(t, 0);
  if (!obj) throw nb::python_error();
  detail::GeneratorObject *g = detail::as_generator(obj);
  g->body = body.release();
  g->name = n.release().ptr();
  g->qualname = q.release().ptr();
  g->state = detail::GeneratorObject::kCreated;
  return nb::steal(obj);
}

}  // namespace parlune
