// Voice identifiers and voice folders: the test for a cloned voice's
// identifier, and the reading of a voice folder's voice.json into the
// recordings a clone pipeline can use.
//
// The folder is read through the module's `os`, `json` and `open` as Python
// code of the module would read it, so every failure is the host's own.
#include <Python.h>

#include "common/py/function.h"
#include "common/py/object.h"
#include "tonelet/tonelet.h"

namespace tonelet {
namespace {

using namespace parlune::literals;
using parlune::call_method;
using parlune::get_item;
using parlune::getattr;
using parlune::py_str;
using parlune::steal_or_throw;
using parlune::truth;

nb::object is_clone_voice(Tonelet &m, nb::handle voice) {
  PyObject *v = voice.ptr();
  if (!PyUnicode_Check(v)) return nb::bool_(false);
  const nb::object prefix = m.get("CLONE_PREFIX"_n);
  if (PyUnicode_CheckExact(v) && PyUnicode_CheckExact(prefix.ptr())) {
    const Py_ssize_t r = PyUnicode_Tailmatch(v, prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    parlune::check(r >= 0);
    return nb::bool_(r != 0);
  }
  return call_method(voice, "startswith"_n, prefix);
}

// The `open` a global look-up of the module finds: its own, else the
// built-in one.
nb::object open_function(const Tonelet &m) {
  nb::object own = m.peek("open"_n);
  if (own.is_valid()) return own;
  const nb::object builtins = steal_or_throw(PyImport_ImportModule("builtins"));
  return getattr(builtins, "open"_n);
}

nb::object os_path(const Tonelet &m) { return getattr(m.get("os"_n), "path"_n); }


// The parsed voice.json of a voice folder; the file is closed also when
// parsing fails.
nb::object read_voice_file(const Tonelet &m, nb::handle voice_dir) {
  const nb::object path = call_method(os_path(m), "join"_n, voice_dir, py_str("voice.json"));
  // open(path, encoding="utf-8")
  const nb::object open = open_function(m);
  const nb::object encoding = py_str("utf-8");
  const nb::object kwnames = steal_or_throw(PyTuple_Pack(1, "encoding"_n.get()));
  PyObject *args[] = {path.ptr(), encoding.ptr()};
  const nb::object file = steal_or_throw(PyObject_Vectorcall(open.ptr(), args, 1, kwnames.ptr()));
  nb::object meta;
  try {
    meta = call_method(m.get("json"_n), "load"_n, file);
  } catch (nb::python_error &) {
    // The file is closed on the way out; the parse error is what counts.
    PyObject *r = PyObject_CallMethodNoArgs(file.ptr(), "close"_n.get());
    if (r) Py_DECREF(r);
    else PyErr_Clear();
    throw;
  }
  call_method(file, "close"_n);
  return meta;
}

nb::object load_voice(Tonelet &m, nb::handle voice_dir) {
  const nb::object meta = read_voice_file(m, voice_dir);

  // Every take is read before any is tested, so one malformed take fails
  // the whole call.
  const nb::object takes = call_method(meta, "get"_n, py_str("takes"), steal_or_throw(PyList_New(0)));
  const nb::object pairs = steal_or_throw(PyList_New(0));
  for (const nb::object &take : parlune::each(takes)) {
    const nb::object file = get_item(take, "file"_n);
    const nb::object path = call_method(os_path(m), "join"_n, voice_dir, file);
    const nb::object transcript = call_method(get_item(take, "text"_n), "strip"_n);
    parlune::check(PyList_Append(pairs.ptr(), nb::make_tuple(path, transcript).ptr()) == 0);
  }

  // A take is usable when it has a transcript and its path exists; the
  // file system is asked only for takes with a transcript.
  const nb::object usable = steal_or_throw(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
    const nb::object pair = nb::borrow(PyList_GET_ITEM(pairs.ptr(), i));
    if (!truth(PyTuple_GET_ITEM(pair.ptr(), 1))) continue;
    if (truth(call_method(os_path(m), "exists"_n, nb::handle(PyTuple_GET_ITEM(pair.ptr(), 0)))))
      parlune::check(PyList_Append(usable.ptr(), pair.ptr()) == 0);
  }
  if (PyList_GET_SIZE(usable.ptr()) == 0) {
    const nb::object name = call_method(meta, "get"_n, py_str("name"), voice_dir);
    parlune::raise_format(PyExc_ValueError, "Voice %R has no usable recordings", name.ptr());
  }
  return usable;
}

}  // namespace

void def_voice(Tonelet &m) {
  parlune::def<is_clone_voice>(m, "is_clone_voice", {"voice"},
                               "Whether voice is a str that begins with CLONE_PREFIX.");
  parlune::def<load_voice>(m, "load_voice", {"voice_dir"},
                           "The usable recordings of a voice folder: (path, transcript) pairs from its\n"
                           "voice.json, in order; ValueError when there is none.");
}

}  // namespace tonelet
