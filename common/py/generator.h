// Lazy sequences written in C++ that follow the generator protocol in full.
//
// A Body produces the items one request at a time: resume() yields the next
// item, hands the rest of the sequence to an iterable (as `yield from` does)
// or ends the sequence. The sequence object around it gives Python what a
// generator gives: __iter__, __next__, send, throw and close, __name__ and
// __qualname__, gi_running, gi_suspended (3.11 and later), gi_frame and
// gi_yieldfrom as inspect.getgeneratorstate reads them, closing on
// finalisation, and a delegation that passes sent values, thrown exceptions
// and closing on to the iterator exactly as `yield from` passes them.
//
// The body catches nothing: an exception thrown in where the body stands,
// or raised by the body or the iterator it delegates to, leaves the
// sequence, which is then finished for good. A StopIteration leaving the
// body becomes RuntimeError("generator raised StopIteration"), its cause the
// StopIteration, as for a generator function.
//
// Where the runtime's generators changed between the supported versions,
// the sequences follow the running version (the k... switches below).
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
    enum Kind { kYield, kDelegate, kReturn } kind = kReturn;
    nb::object value;  // the item, or the iterable to delegate to
  };
  static Step yield(nb::object item) { return {Step::kYield, std::move(item)}; }
  static Step delegate(nb::object iterable) { return {Step::kDelegate, std::move(iterable)}; }
  static Step finish() { return {Step::kReturn, nb::object()}; }

  // Runs the body on to its next step; raising (a pending Python error
  // thrown as nb::python_error) ends the sequence. After a delegation has
  // run out, resume() is called again to go on.
  virtual Step resume() = 0;

  // The Python objects the body holds, for the garbage collector.
  virtual int traverse(visitproc visit, void *arg) = 0;
};

// Makes the module's sequence type and registers it as a
// collections.abc.Generator. The module keeps the returned type.
nb::object make_generator_type(const Module &m);

// A new, not yet started sequence of `type` running `body`.
nb::object new_generator(nb::handle type, std::unique_ptr<GeneratorBody> body, const char *name,
                         const char *qualname);

namespace detail {

// From 3.10 on, a delegate that is no longer an iterator is sent None
// through its send() method instead of being asked for its next item.
inline constexpr bool kSendToNonIterators = PY_VERSION_HEX >= 0x030A0000;
// From 3.12 on, the three-argument form of throw() is deprecated.
inline constexpr bool kThrowTripleDeprecated = PY_VERSION_HEX >= 0x030C0000;
// From 3.12 on, an exception thrown into a sequence that has not started
// leaves it as it is: a StopIteration does not become RuntimeError.
inline constexpr bool kUnstartedThrowAsIs = PY_VERSION_HEX >= 0x030C0000;
// From 3.12 on, a StopIteration raised where the body delegates (thrown in,
// or raised by the delegate's close() or throw()) ends the delegation, as
// the delegate's end would, and the body goes on.
inline constexpr bool kStopEndsDelegation = PY_VERSION_HEX >= 0x030C0000;

struct GeneratorObject {
  PyObject_HEAD
  GeneratorBody *body;
  PyObject *delegate;  // the iterator of a running delegation, or null
  PyObject *frame;     // what gi_frame shows, made when first asked for
  PyObject *name;
  PyObject *qualname;
  PyObject *weakrefs;
  enum State { kCreated, kSuspended, kRunning, kFinished } state;
};

inline GeneratorObject *as_generator(PyObject *obj) { return reinterpret_cast<GeneratorObject *>(obj); }

// What gi_frame shows of a sequence that has not finished: as much of a
// frame as inspect.getgeneratorstate reads. f_lasti is -1 until the
// sequence first runs, as in a generator's frame.
struct FrameObject {
  PyObject_HEAD
  int lasti;
};

// The type of those frames, one for all sequence types of the library; it
// lives as long as the process.
inline PyObject *&frame_type() {
  static PyObject *type = nullptr;
  return type;
}

// Ends the sequence for good and lets the body, the iterator and the frame
// go. Code that their release runs finds the sequence finished.
inline void finish(GeneratorObject *g) {
  g->state = GeneratorObject::kFinished;
  PyObject *delegate = g->delegate;
  PyObject *frame = g->frame;
  GeneratorBody *body = g->body;
  g->delegate = nullptr;
  g->frame = nullptr;
  g->body = nullptr;
  Py_XDECREF(delegate);
  Py_XDECREF(frame);
  delete body;
}

// The pending error leaves the body: the sequence ends, and a StopIteration
// becomes RuntimeError with the StopIteration as its cause. Returns null.
inline PyObject *escape(GeneratorObject *g) {
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) {
      PyException_SetTraceback(value, tb);
      Py_DECREF(tb);
    }
    Py_DECREF(type);
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject *type2, *value2, *tb2;
    PyErr_Fetch(&type2, &value2, &tb2);
    PyErr_NormalizeException(&type2, &value2, &tb2);
    Py_INCREF(value);
    PyException_SetCause(value2, value);    // takes one reference
    PyException_SetContext(value2, value);  // takes the other
    PyErr_Restore(type2, value2, tb2);
  }
  finish(g);
  return nullptr;
}

// getattr(obj, name) where a missing attribute is no error: 1 and a new
// reference when found, 0 and null when missing, -1 on another error.
inline int optional_attr(PyObject *obj, PyObject *name, PyObject **out) {
  *out = PyObject_GetAttr(obj, name);
  if (*out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// Closes the iterator of a delegation, as `yield from` does: its `close()`
// if it has one; an error looking the method up is reported as unraisable
// and does not count. 0 on success, -1 with the error of close() pending.
inline int close_delegate(PyObject *it) {
  PyObject *close = nullptr;
  if (optional_attr(it, "close"_n.get(), &close) < 0) PyErr_WriteUnraisable(it);
  if (!close) return 0;
  PyObject *r = PyObject_CallNoArgs(close);
  Py_DECREF(close);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// The iterator `yield from` takes from an iterable.
inline PyObject *yield_from_iter(PyObject *iterable) {
  if (PyCoro_CheckExact(iterable)) {
    PyErr_SetString(PyExc_TypeError, "cannot 'yield from' a coroutine object in a non-coroutine generator");
    return nullptr;
  }
  return PyObject_GetIter(iterable);
}

// Passes next() (value null or None) or send(value) on to the delegation's
// iterator. 1 with the item in *out; 0 when the iterator has run out (its
// return value is dropped); -1 with its error pending. On 0 and -1 the
// iterator is let go.
inline int delegate_send(GeneratorObject *g, PyObject *value, PyObject **out) {
  PyObject *it = g->delegate;
  Py_INCREF(it);
  if (!value) value = Py_None;
  const iternextfunc next = Py_TYPE(it)->tp_iternext;
  bool as_next = value == Py_None;
  if constexpr (kSendToNonIterators) as_next = as_next && PyIter_Check(it);
  if (as_next && !next) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(it)->tp_name);
    *out = nullptr;
  } else {
    *out = as_next ? next(it) : PyObject_CallMethodOneArg(it, "send"_n.get(), value);
  }
  Py_DECREF(it);
  if (*out) return 1;
  Py_CLEAR(g->delegate);
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
    PyErr_Clear();
  }
  return 0;
}

// Runs the body on from where it stands (the sequence marked running):
// returns the next item with the sequence suspended, or null with the
// sequence finished (an error pending when it failed).
inline PyObject *run_body(GeneratorObject *g) {
  for (;;) {
    GeneratorBody::Step step;
    try {
      step = g->body->resume();
    } catch (...) {
      set_python_error();
      return escape(g);
    }
    if (step.kind == GeneratorBody::Step::kYield) {
      g->state = GeneratorObject::kSuspended;
      return step.value.release().ptr();
    }
    if (step.kind == GeneratorBody::Step::kReturn) {
      finish(g);
      return nullptr;
    }
    g->delegate = yield_from_iter(step.value.ptr());
    if (!g->delegate) return escape(g);
    step.value = nb::object();
    PyObject *item;
    const int r = delegate_send(g, nullptr, &item);
    if (r > 0) {
      g->state = GeneratorObject::kSuspended;
      return item;
    }
    if (r < 0) return escape(g);
  }
}

// send(value), and __next__ as send(None) without StopIteration at the end.
inline PyObject *generator_send(GeneratorObject *g, PyObject *value, bool raise_stop) {
  switch (g->state) {
    case GeneratorObject::kRunning:
      PyErr_SetString(PyExc_ValueError, "generator already executing");
      return nullptr;
    case GeneratorObject::kFinished:
      if (raise_stop) PyErr_SetNone(PyExc_StopIteration);
      return nullptr;
    case GeneratorObject::kCreated:
      if (value && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
      }
      if (g->frame) reinterpret_cast<FrameObject *>(g->frame)->lasti = 0;
      break;
    case GeneratorObject::kSuspended:
      break;
  }
  g->state = GeneratorObject::kRunning;
  PyObject *item = nullptr;
  // A value sent to the body itself is the value of its `yield`, which no
  // body uses.
  const int r = g->delegate ? delegate_send(g, value, &item) : 0;
  if (r > 0) {
    g->state = GeneratorObject::kSuspended;
    return item;
  }
  if (r < 0) return escape(g);
  item = run_body(g);
  if (!item && raise_stop && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return item;
}

inline PyObject *generator_iternext(PyObject *self) { return generator_send(as_generator(self), nullptr, false); }

inline PyObject *generator_send_method(PyObject *self, PyObject *value) {
  return generator_send(as_generator(self), value, true);
}

// The delegation ends with the pending StopIteration raised where it
// stands, and the body goes on: the next item, or null with the sequence
// finished (StopIteration pending at its end). The delegate and the
// StopIteration are let go while the sequence runs.
inline PyObject *end_delegation(GeneratorObject *g) {
  g->state = GeneratorObject::kRunning;
  Py_CLEAR(g->delegate);
  PyErr_Clear();
  PyObject *item = run_body(g);
  if (!item && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return item;
}

// The pending error is raised where the body stands, as an exception thrown
// into a generator is: it leaves the body, except that from 3.12 on a
// StopIteration at a delegation ends the delegation. Returns the next item
// when the body goes on, else null with an error pending.
inline PyObject *raise_in_body(GeneratorObject *g) {
  switch (g->state) {
    case GeneratorObject::kRunning:
      PyErr_SetString(PyExc_ValueError, "generator already executing");
      return nullptr;
    case GeneratorObject::kFinished:
      return nullptr;  // raised as it is
    case GeneratorObject::kCreated:
      if (!kUnstartedThrowAsIs) return escape(g);
      finish(g);
      return nullptr;
    case GeneratorObject::kSuspended:
      if (kStopEndsDelegation && g->delegate && PyErr_ExceptionMatches(PyExc_StopIteration))
        return end_delegation(g);
      return escape(g);
  }
  return nullptr;
}

// Makes the exception of throw(typ[, val[, tb]]) the pending error, as a
// generator's throw() makes it: 0, or -1 with a TypeError pending when the
// arguments are not an exception. An error in making an instance of a class
// is the pending error then, and counts as made.
inline int set_thrown(PyObject *typ, PyObject *val, PyObject *tb) {
  if (tb == Py_None) tb = nullptr;
  if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return -1;
  }
  if (PyExceptionClass_Check(typ)) {
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    PyErr_NormalizeException(&typ, &val, &tb);
    PyErr_Restore(typ, val, tb);
    return 0;
  }
  if (!PyExceptionInstance_Check(typ)) {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return -1;
  }
  if (val && val != Py_None) {
    PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
    return -1;
  }
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(typ));
  Py_INCREF(type);
  Py_INCREF(typ);
  if (tb) Py_INCREF(tb);
  else tb = PyException_GetTraceback(typ);
  PyErr_Restore(type, typ, tb);
  return 0;
}

// Raises the exception of throw(typ[, val[, tb]]) where the body stands.
inline PyObject *throw_here(GeneratorObject *g, PyObject *typ, PyObject *val, PyObject *tb) {
  if (set_thrown(typ, val, tb) < 0) return nullptr;
  return raise_in_body(g);
}

#if PY_VERSION_HEX >= 0x030C0000
// A generator, or a sequence of this kind (which stands for one): a
// delegate that a generator hands a thrown exception to without calling a
// throw() method, so that the deprecated form warns once along a chain.
inline bool generator_like(PyObject *obj) {
  return PyGen_CheckExact(obj) || Py_TYPE(obj)->tp_iternext == generator_iternext;
}

// Passes throw(typ, val, tb) on to such a delegate in the one-argument
// form, which does not warn again: the exception made as the delegate's
// throw() would make it, with tb as its traceback.
inline PyObject *throw_as_one(PyObject *gen, PyObject *typ, PyObject *val, PyObject *tb) {
  if (set_thrown(typ, val, tb) < 0) return nullptr;
  PyObject *exc = PyErr_GetRaisedException();
  PyObject *r = PyObject_CallMethodOneArg(gen, "throw"_n.get(), exc);
  Py_DECREF(exc);
  return r;
}
#endif

inline PyObject *generator_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  GeneratorObject *g = as_generator(self);
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    return nullptr;
  }
  if (kThrowTripleDeprecated && nargs > 1 &&
      PyErr_WarnEx(PyExc_DeprecationWarning,
                   "the (type, exc, tb) signature of throw() is deprecated, "
                   "use the single-arg signature instead.",
                   1) < 0)
    return nullptr;
  PyObject *typ = args[0];
  PyObject *val = nargs > 1 ? args[1] : nullptr;
  PyObject *tb = nargs > 2 ? args[2] : nullptr;
  if (g->state != GeneratorObject::kSuspended || !g->delegate) return throw_here(g, typ, val, tb);

  // The sequence counts as running while the iterator's code runs.
  const nb::object it = nb::borrow(g->delegate);
  if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
    // The iterator is closed, then GeneratorExit is raised here; should
    // closing fail, its error is raised here instead.
    g->state = GeneratorObject::kRunning;
    const int err = close_delegate(it.ptr());
    g->state = GeneratorObject::kSuspended;
    if (err < 0) return raise_in_body(g);
    return throw_here(g, typ, val, tb);
  }
  PyObject *item;
#if PY_VERSION_HEX >= 0x030C0000
  if (nargs > 1 && generator_like(it.ptr())) {
    g->state = GeneratorObject::kRunning;
    item = throw_as_one(it.ptr(), typ, val, tb);
    g->state = GeneratorObject::kSuspended;
  } else
#endif
  {
    // The method is looked up while the sequence is suspended: code that
    // the look-up runs may move the sequence on, even to its end. The
    // iterator's throw() then gets the arguments as given, with the
    // sequence running; releasing the method may run code, so it stays
    // running until then.
    PyObject *method = nullptr;
    const int found = optional_attr(it.ptr(), "throw"_n.get(), &method);
    if (found < 0) return nullptr;  // the sequence stays as it is
    if (!found) return throw_here(g, typ, val, tb);
    const GeneratorObject::State state = g->state;
    g->state = GeneratorObject::kRunning;
    item = PyObject_Vectorcall(method, args, static_cast<size_t>(nargs), nullptr);
    Py_DECREF(method);
    g->state = state;
  }
  if (item) return item;
  // The iterator's error is raised where the body now stands. Before 3.12
  // its StopIteration ends the delegation wherever the body stands, and
  // the body goes on as send() makes it go on. Dropping the StopIteration
  // may run code: a generator then is suspended, so that code may move the
  // sequence on, even to its end, and send() takes it from wherever it then
  // stands. (From 3.12 on, raise_in_body drops it while running.)
  if (!kStopEndsDelegation && PyErr_ExceptionMatches(PyExc_StopIteration)) {
    if (g->delegate == it.ptr()) Py_CLEAR(g->delegate);  // `it` still holds it
    PyErr_Clear();
    return generator_send(g, nullptr, true);
  }
  return raise_in_body(g);
}

inline PyObject *generator_close(PyObject *self, PyObject *) {
  GeneratorObject *g = as_generator(self);
  if (g->state == GeneratorObject::kRunning) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  int err = 0;
  nb::object it;
  if (g->state == GeneratorObject::kSuspended && g->delegate) {
    it = nb::borrow(g->delegate);
    g->state = GeneratorObject::kRunning;
    err = close_delegate(it.ptr());
    g->state = GeneratorObject::kSuspended;
  }
  if (err == 0) {
    // GeneratorExit raised where the body stands leaves it: done.
    finish(g);
    Py_RETURN_NONE;
  }
  // The error of closing the iterator is raised where the body stands;
  // should the body go on and yield, it has ignored the closing.
  if (PyObject *item = raise_in_body(g)) {
    Py_DECREF(item);
    PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
    return nullptr;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

inline PyObject *generator_iter(PyObject *self) {
  Py_INCREF(self);
  return self;
}

inline PyObject *refuse_new(PyTypeObject *type, PyObject *, PyObject *) {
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

// A sequence dropped while it could still go on is closed first, as a
// generator is: a running delegation is closed.
inline void generator_finalize(PyObject *self) {
  GeneratorObject *g = as_generator(self);
  if (g->state == GeneratorObject::kFinished) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject *r = generator_close(self, nullptr);
  if (r) Py_DECREF(r);
  else if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
  PyErr_Restore(type, value, tb);
}

inline int generator_traverse(PyObject *self, visitproc visit, void *arg) {
  GeneratorObject *g = as_generator(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(g->delegate);
  Py_VISIT(g->frame);
  Py_VISIT(g->name);
  Py_VISIT(g->qualname);
  return g->body ? g->body->traverse(visit, arg) : 0;
}

// Breaking a reference cycle ends the sequence.
inline int generator_clear(PyObject *self) {
  finish(as_generator(self));
  return 0;
}

inline void generator_dealloc(PyObject *self) {
  GeneratorObject *g = as_generator(self);
  PyObject_GC_UnTrack(self);
  if (g->weakrefs) PyObject_ClearWeakRefs(self);
  PyObject_GC_Track(self);
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  PyTypeObject *type = Py_TYPE(self);
  finish(g);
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
inline PyObject *get_suspended(PyObject *self, void *) {
  return PyBool_FromLong(as_generator(self)->state == GeneratorObject::kSuspended);
}
inline PyObject *get_yieldfrom(PyObject *self, void *) {
  const GeneratorObject *g = as_generator(self);
  PyObject *d = g->state == GeneratorObject::kSuspended ? g->delegate : nullptr;
  return new_ref(d ? d : Py_None);
}
// The same frame for as long as the sequence has not finished, None after.
inline PyObject *get_frame(PyObject *self, void *) {
  GeneratorObject *g = as_generator(self);
  if (g->state == GeneratorObject::kFinished) Py_RETURN_NONE;
  if (!g->frame) {
    auto *type = reinterpret_cast<PyTypeObject *>(frame_type());
    PyObject *frame = type->tp_alloc(type, 0);
    if (!frame) return nullptr;
    reinterpret_cast<FrameObject *>(frame)->lasti = g->state == GeneratorObject::kCreated ? -1 : 0;
    g->frame = frame;
  }
  return new_ref(g->frame);
}

inline int set_str(PyObject *&slot, PyObject *value, const char *what) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_INCREF(value);
  Py_XSETREF(slot, value);
  return 0;
}
inline int set_name(PyObject *self, PyObject *value, void *) {
  return set_str(as_generator(self)->name, value, "__name__");
}
inline int set_qualname(PyObject *self, PyObject *value, void *) {
  return set_str(as_generator(self)->qualname, value, "__qualname__");
}

// Makes the frame type once, named after the first module that asks.
inline void make_frame_type(const std::string &module_name) {
  if (frame_type()) return;
  static const std::string type_name = module_name + ".generator_frame";
  static PyMemberDef members[] = {{"f_lasti", T_INT, offsetof(FrameObject, lasti), READONLY, nullptr},
                                  {nullptr, 0, 0, 0, nullptr}};
  static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void *>(refuse_new)},
                                {Py_tp_members, members},
                                {0, nullptr}};
  static PyType_Spec spec = {type_name.c_str(), sizeof(FrameObject), 0, Py_TPFLAGS_DEFAULT, slots};
  frame_type() = steal_or_throw(PyType_FromSpec(&spec)).release().ptr();
}

}  // namespace detail

inline nb::object make_generator_type(const Module &m) {
  using namespace detail;
  static PyMethodDef methods[] = {
      {"send", reinterpret_cast<PyCFunction>(generator_send_method), METH_O,
       "send(arg) -> send 'arg' into the sequence,\nreturn next yielded value or raise StopIteration."},
      {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generator_throw)), METH_FASTCALL,
       "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in the sequence, return next yielded value or raise\n"
       "StopIteration."},
      {"close", generator_close, METH_NOARGS, "close() -> raise GeneratorExit inside the sequence."},
      {nullptr, nullptr, 0, nullptr}};
  static PyGetSetDef getset[] = {
      {"__name__", get_name, set_name, nullptr, nullptr},
      {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
      {"gi_running", get_running, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030B0000
      {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
#endif
      {"gi_frame", get_frame, nullptr, nullptr, nullptr},
      {"gi_yieldfrom", get_yieldfrom, nullptr, "object being iterated by yield from, or None", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMemberDef members[] = {
      {"__weaklistoffset__", T_PYSSIZET, offsetof(GeneratorObject, weakrefs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void *>(refuse_new)},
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
  // The names the protocol looks up are made now, so that no call of the
  // protocol has to make them.
  for (Name name : {"send"_n, "throw"_n, "close"_n}) name.get();
  const std::string module_name = PyModule_GetName(m.module());
  make_frame_type(module_name);
  // The name must outlive every type made with it.
  static const std::string type_name = module_name + ".generator";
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
  g->delegate = nullptr;
  g->frame = nullptr;
  g->name = n.release().ptr();
  g->qualname = q.release().ptr();
  g->weakrefs = nullptr;
  g->state = detail::GeneratorObject::kCreated;
  return nb::steal(obj);
}

}  // namespace parlune
