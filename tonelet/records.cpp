// The result records Token and Result: their classes, made at import as a
// class statement of the module and the `dataclass` decorator would make
// them, and the Token records of the word timing.
//
// The word timing makes one Token a word from the word and its whitespace,
// then sets start_ts and end_ts. With the module's own Token class, as long
// as the class is unchanged since import, the records are made directly
// (allocated, then their four fields set in order), which gives the same
// records as calling the class; any other class, or the own class once
// changed (a property installed, __init__ replaced...), is called as Python
// code would call it.
#include <Python.h>

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "common/py/function.h"
#include "common/py/object.h"
#include "common/py/text.h"
#include "tonelet/core/text.h"
#include "tonelet/tonelet.h"

namespace tonelet {

using namespace parlune::literals;
using parlune::Name;
using parlune::py_str;
using parlune::steal_or_throw;

// --- The record classes ----------------------------------------------------------

namespace {

struct Field {
  const char *name;
  const char *annotation;
};

// A class body's annotations: the field names with their annotations, as
// strings that are never evaluated.
nb::object annotations(std::initializer_list<Field> fields) {
  nb::object out = steal_or_throw(PyDict_New());
  for (const Field &f : fields) parlune::check(PyDict_SetItemString(out.ptr(), f.name, py_str(f.annotation).ptr()) == 0);
  return out;
}

// The record class made from `cls` by the `dataclass` bound in the module
// now.
nb::object record_class(const Tonelet &m, nb::handle cls) { return parlune::call(m.get("dataclass"_n), cls); }

// The four fields of a Token, in order.
constexpr Name token_fields[] = {"text"_n, "whitespace"_n, "start_ts"_n, "end_ts"_n};

// Whether the records of `cls` can be made directly: a class of the
// metaclass `type` whose only base is object, whose instances are made by
// object.__new__ and take attributes through the generic setter with no
// descriptor of a field in the way, and whose __init__ is a Python function.
bool makes_plain_records(PyObject *cls) {
  if (Py_TYPE(cls) != &PyType_Type) return false;
  auto *t = reinterpret_cast<PyTypeObject *>(cls);
  PyObject *mro = t->tp_mro;
  if (!mro || PyTuple_GET_SIZE(mro) != 2 || PyTuple_GET_ITEM(mro, 1) != reinterpret_cast<PyObject *>(&PyBaseObject_Type))
    return false;
  if (t->tp_new != PyBaseObject_Type.tp_new || t->tp_setattro != PyObject_GenericSetAttr) return false;
  for (Name field : token_fields) {
    PyObject *value = PyDict_GetItemWithError(t->tp_dict, field.get());
    if (!value) parlune::check(!PyErr_Occurred());
    else if (Py_TYPE(value)->tp_descr_set) return false;
  }
  PyObject *init = PyDict_GetItemWithError(t->tp_dict, "__init__"_n.get());
  if (!init) parlune::check(!PyErr_Occurred());
  return init && PyFunction_Check(init);
}

// Whether `cls`, the module's own Token class, is as it was made: the same
// metaclass, bases and slots, the same objects in its namespace, and the
// same code in its __init__. Runs no Python code.
bool token_class_unchanged(const Tonelet &m, PyObject *cls) {
  const Tonelet::TokenShape &shape = m.token_shape;
  auto *t = reinterpret_cast<PyTypeObject *>(cls);
  if (!shape.mro.is_valid() || Py_TYPE(cls) != &PyType_Type || t->tp_mro != shape.mro.ptr()) return false;
  if (t->tp_new != PyBaseObject_Type.tp_new || t->tp_setattro != PyObject_GenericSetAttr) return false;
  // The same entries in the same order (an entry removed and put back
  // counts as a change).
  PyObject *now = t->tp_dict;
  PyObject *then = shape.namespace_copy.ptr();
  if (PyDict_GET_SIZE(now) != PyDict_GET_SIZE(then)) return false;
  Py_ssize_t pos_now = 0, pos_then = 0;
  PyObject *key_now, *value_now, *key_then, *value_then;
  while (PyDict_Next(then, &pos_then, &key_then, &value_then)) {
    if (!PyDict_Next(now, &pos_now, &key_now, &value_now) || key_now != key_then || value_now != value_then)
      return false;
  }
  PyObject *init = PyDict_GetItemWithError(then, "__init__"_n.get());
  return init && PyFunction_GetCode(init) == shape.init_code.ptr();
}

}  // namespace

void def_token(Tonelet &m) {
  const nb::object body_annotations = annotations(
      {{"text", "str"}, {"whitespace", "str"}, {"start_ts", "Optional[float]"}, {"end_ts", "Optional[float]"}});
  m.set("Token"_n, record_class(m, parlune::new_class(m, "Token",
                                                      {{"__annotations__", body_annotations},
                                                       {"start_ts", nb::none()},
                                                       {"end_ts", nb::none()}})));
  const nb::object cls = m.get("Token"_n);
  if (!makes_plain_records(cls.ptr())) return;
  auto *t = reinterpret_cast<PyTypeObject *>(cls.ptr());
  m.keep_own("Token"_n);
  m.token_shape.mro = nb::borrow(t->tp_mro);
  m.token_shape.namespace_copy = steal_or_throw(PyDict_Copy(t->tp_dict));
  m.token_shape.init_code = nb::borrow(PyFunction_GetCode(PyDict_GetItemWithError(t->tp_dict, "__init__"_n.get())));
}

void def_result(Tonelet &m) {
  const nb::object body_annotations = annotations({{"graphemes", "str"},
                                                    {"tokens", "List[Token]"},
                                                    {"output", "SimpleNamespace"},
                                                    {"text_index", "int"},
                                                    {"phonemes", "str"}});
  m.set("Result"_n, record_class(m, parlune::new_class(m, "Result",
                                                       {{"__annotations__", body_annotations},
                                                        {"cloned", nb::borrow(Py_True)},
                                                        {"phonemes", py_str("")}})));
}

int Tonelet::traverse_more(visitproc visit, void *arg) {
  Py_VISIT(token_shape.mro.ptr());
  Py_VISIT(token_shape.namespace_copy.ptr());
  Py_VISIT(token_shape.init_code.ptr());
  Py_VISIT(sequence_type.ptr());
  return 0;
}

void Tonelet::clear_more() {
  token_shape = {};
  sequence_type = nb::object();
}

// --- Word timing ------------------------------------------------------------------

namespace {

nb::object substring(nb::handle text, std::size_t begin, std::size_t end) {
  return steal_or_throw(
      PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end)));
}

// Length and timing weight of every word, from the text itself.
void measure_words(nb::handle text, std::span<const text::WordSpan> words, std::vector<std::int64_t> &lengths,
                   std::vector<std::int64_t> &weights) {
  lengths.resize(words.size());
  weights.resize(words.size());
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::size_t len = words[k].end - words[k].begin;
    lengths[k] = static_cast<std::int64_t>(len);
    weights[k] = text::word_weight(len, PyUnicode_READ_CHAR(text.ptr(), static_cast<Py_ssize_t>(words[k].end - 1)));
  }
}

// Length and weight of a token's text as read back from the record, for a
// Token class that is not the module's own.
void measure_token_text(nb::handle token, std::int64_t &length, std::int64_t &weight) {
  const nb::object txt = parlune::getattr(token, "text"_n);
  if (PyUnicode_Check(txt.ptr())) {
    parlune::ensure_ready(txt.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(txt.ptr());
    if (n == 0) parlune::raise(PyExc_IndexError, "string index out of range");
    length = n;
    weight = text::word_weight(static_cast<std::size_t>(n), PyUnicode_READ_CHAR(txt.ptr(), n - 1));
    return;
  }
  const Py_ssize_t n = PyObject_Size(txt.ptr());
  parlune::check(n >= 0);
  const nb::object last = steal_or_throw(PyObject_GetItem(txt.ptr(), parlune::py_int(-1).ptr()));
  const int is_mark = PySequence_Contains(py_str(".!?;:").ptr(), last.ptr());
  parlune::check(is_mark >= 0);
  int is_comma = 0;
  if (!is_mark) {
    is_comma = PyObject_RichCompareBool(last.ptr(), py_str(",").ptr(), Py_EQ);
    parlune::check(is_comma >= 0);
  }
  length = n;
  weight = n + (is_mark ? 3 : (is_comma ? 1 : 0));
}

// The start and end times of the words. With two float voiced times they
// are computed in double and handed out as floats (a start equal to the
// previous word's end shares its object); any other numbers keep the
// arithmetic of their own types, worked out here with the host's numbers.
class WordTimes {
 public:
  WordTimes(std::span<const std::int64_t> lengths, std::span<const std::int64_t> weights, nb::handle voiced_start,
            nb::handle voiced_end)
      : voiced_start_(nb::borrow(voiced_start)), floats_(in_floats(voiced_start, voiced_end)) {
    if (floats_) {
      times_ = text::spread_times(lengths, weights, PyFloat_AS_DOUBLE(voiced_start.ptr()),
                                  PyFloat_AS_DOUBLE(voiced_end.ptr()));
      return;
    }
    const nb::object diff = parlune::subtract(voiced_end, voiced_start);
    const nb::object zero = parlune::py_float(0.0);
    const nb::object span = parlune::truth(steal_or_throw(PyObject_RichCompare(diff.ptr(), zero.ptr(), Py_GT)))
                                ? diff
                                : zero;
    std::int64_t sum = 0;
    for (std::int64_t w : weights) sum += w;
    const nb::object total = parlune::py_int(sum ? sum : 1);
    nb::object at = nb::borrow(voiced_start);
    auto share = [&](std::int64_t units) {
      const nb::object product = parlune::multiply(span, parlune::py_int(units));
      const nb::object part = parlune::divide(product, total);
      return parlune::add(at, part);
    };
    for (std::size_t k = 0; k < weights.size(); ++k) {
      starts_.push_back(at);
      ends_.push_back(share(lengths[k]));
      at = share(weights[k]);
    }
  }

  // Whether the times are worked out in double (then no Python code runs).
  static bool in_floats(nb::handle voiced_start, nb::handle voiced_end) {
    return PyFloat_CheckExact(voiced_start.ptr()) && PyFloat_CheckExact(voiced_end.ptr());
  }

  // Start and end of word k, for k = 0, 1, ... in turn. Runs no Python code.
  void next(std::size_t k, nb::object &start, nb::object &end) {
    if (!floats_) {
      start = starts_[k];
      end = ends_[k];
      return;
    }
    if (k == 0)
      start = voiced_start_;
    else if (std::bit_cast<std::uint64_t>(times_[k].start) == std::bit_cast<std::uint64_t>(times_[k - 1].end))
      start = previous_end_;
    else
      start = parlune::py_float(times_[k].start);
    end = parlune::py_float(times_[k].end);
    previous_end_ = end;
  }

 private:
  nb::object voiced_start_;
  bool floats_;
  std::vector<text::WordTime> times_;
  std::vector<nb::object> starts_, ends_;
  nb::object previous_end_;
};

// Keeps the garbage collector, and with it the finalizers and weak
// reference callbacks it may run (Python code), from running while alive.
// Before 3.12 a collection can start inside any allocation of a tracked
// object, such as a new record.
class CollectorPause {
 public:
  CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
    was_enabled_ = PyGC_Disable() != 0;
#else
    gc_ = steal_or_throw(PyImport_ImportModule("gc"));
    was_enabled_ = parlune::truth(parlune::call_method(gc_, "isenabled"_n));
    parlune::call_method(gc_, "disable"_n);
#endif
  }
  ~CollectorPause() {
    if (!was_enabled_) return;
#if PY_VERSION_HEX >= 0x030A0000
    PyGC_Enable();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *r = PyObject_CallMethod(gc_.ptr(), "enable", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(gc_.ptr());
    PyErr_Restore(type, value, traceback);
#endif
  }
  CollectorPause(const CollectorPause &) = delete;
  CollectorPause &operator=(const CollectorPause &) = delete;

 private:
  bool was_enabled_ = false;
#if PY_VERSION_HEX < 0x030A0000
  nb::object gc_;
#endif
};

// The records made directly, for the module's own Token class while it is
// unchanged: a new instance each, its four fields set in order, as the
// class's generated __init__ and then the timing would set them. An invalid
// object when the class has changed.
//
// The class is checked with the collector paused and the records are made
// right after, so that no Python code runs in between and none can change
// the class or see a record half made. Arithmetic with the host's numbers
// (Python code) comes before, after a first check.
nb::object own_tokens(const Tonelet &m, nb::handle cls, nb::handle text, std::span<const text::WordSpan> words,
                      nb::handle voiced_start, nb::handle voiced_end) {
  if (!WordTimes::in_floats(voiced_start, voiced_end) && !token_class_unchanged(m, cls.ptr())) return nb::object();
  const std::size_t count = words.size();
  std::vector<std::int64_t> lengths, weights;
  measure_words(text, words, lengths, weights);
  WordTimes times(lengths, weights, voiced_start, voiced_end);
  const nb::object no_args = steal_or_throw(PyTuple_New(0));

  const CollectorPause pause;
  if (!token_class_unchanged(m, cls.ptr())) return nb::object();
  // No Python code runs from here on.
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  nb::object out = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(count)));
  nb::object start, end;
  for (std::size_t k = 0; k < count; ++k) {
    times.next(k, start, end);
    const nb::object word = substring(text, words[k].begin, words[k].end);
    const nb::object space = substring(text, words[k].end, words[k].space_end);
    nb::object record = steal_or_throw(type->tp_new(type, no_args.ptr(), nullptr));
    parlune::check(PyObject_GenericSetAttr(record.ptr(), "text"_n.get(), word.ptr()) == 0);
    parlune::check(PyObject_GenericSetAttr(record.ptr(), "whitespace"_n.get(), space.ptr()) == 0);
    parlune::check(PyObject_GenericSetAttr(record.ptr(), "start_ts"_n.get(), start.ptr()) == 0);
    parlune::check(PyObject_GenericSetAttr(record.ptr(), "end_ts"_n.get(), end.ptr()) == 0);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), record.release().ptr());
  }
  return out;
}

// The records made as Python code would make them: the class called with
// the word and its whitespace, the weights taken from the `text` each record
// then holds, and the two times set as attributes.
nb::object tokens_through(nb::handle cls, nb::handle text, std::span<const text::WordSpan> words,
                          nb::handle voiced_start, nb::handle voiced_end) {
  const std::size_t count = words.size();
  std::vector<nb::object> tokens(count);
  for (std::size_t k = 0; k < count; ++k)
    tokens[k] = parlune::call(cls, substring(text, words[k].begin, words[k].end),
                              substring(text, words[k].end, words[k].space_end));
  std::vector<std::int64_t> lengths(count), weights(count);
  for (std::size_t k = 0; k < count; ++k) measure_token_text(tokens[k], lengths[k], weights[k]);

  WordTimes times(lengths, weights, voiced_start, voiced_end);
  nb::object out = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(count)));
  nb::object start, end;
  for (std::size_t k = 0; k < count; ++k) {
    times.next(k, start, end);
    parlune::check(PyObject_SetAttr(tokens[k].ptr(), "start_ts"_n.get(), start.ptr()) == 0);
    parlune::check(PyObject_SetAttr(tokens[k].ptr(), "end_ts"_n.get(), end.ptr()) == 0);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), tokens[k].release().ptr());
  }
  return out;
}

}  // namespace

nb::object timed_tokens(Tonelet &m, nb::handle text, std::span<const text::WordSpan> words,
                        nb::handle voiced_start, nb::handle voiced_end) {
  // `Token` is looked up only when there is a word to make a record of.
  nb::object cls;
  if (!words.empty()) {
    cls = m.get("Token"_n);
    if (m.is_own("Token"_n, cls)) {
      nb::object out = own_tokens(m, cls, text, words, voiced_start, voiced_end);
      if (out.is_valid()) return out;
    }
  }
  return tokens_through(cls, text, words, voiced_start, voiced_end);
}

}  // namespace tonelet
