// Functions, methods and classes of a module, as the interpreter's own
// function objects.
//
// A module function is a built-in function whose `self` is its module, so
// it reaches its own module's state (module.h); it keeps the module alive
// and the garbage collector sees the reference. A method of a plain class
// is such a function wrapped as an instance method, so it binds its
// instance like a function written in Python. Arguments are passed by
// position or by keyword, as to a Python function of the same signature,
// and the docstring carries that signature for `inspect.signature`.
//
//   nb::object split_chunks(Tonelet &m, nb::handle text, nb::handle max_chars);
//   parlune::def<split_chunks>(state, "split_chunks",
//                              {"text", {"max_chars", parlune::captured("MAX_CHUNK_CHARS"_n)}},
//                              "Cuts a paragraph into chunks.");
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/py/module.h"
#include "common/py/object.h"

namespace parlune {

// The default of a parameter.
struct Default {
  enum Kind { kNone, kInt, kStr, kCaptured } kind = kNone;
  long long int_value = 0;
  const char *str_value = nullptr;
  NameSlot *captured = nullptr;  // a name whose value at import is the default
};

inline Default none_default() { return {}; }
inline Default int_default(long long v) { return {Default::kInt, v, nullptr, nullptr}; }
inline Default str_default(const char *v) { return {Default::kStr, 0, v, nullptr}; }
// The value the module name `name` has at import (the module captures it).
inline Default captured(Name name) { return {Default::kCaptured, 0, nullptr, name.slot()}; }

struct Param {
  Param(const char *n) : name(n) {}  // NOLINT: a required parameter
  Param(const char *n, Default d) : name(n), has_default(true), def(d) {}
  const char *name;
  bool has_default = false;
  Default def;
};

namespace detail {

// What a function entry knows of its function: name, parameters, docstring.
struct Signature {
  std::string name;
  std::vector<Param> params;
  // Kept for the life of the process, never released: a signature is a
  // static, and its destructor runs after the interpreter has finalized.
  std::vector<PyObject *> param_names;  // interned
  std::vector<PyObject *> literal_defaults;
  std::string doc;
  PyMethodDef def{};
};

// Fills `out` (one slot a parameter) from a vectorcall's arguments, as a
// Python function of the same parameters would bind them. Defaults that
// name a module constant come from `module` (may be null for types).
inline void bind_arguments(const Signature &sig, const Module *module, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
  const std::size_t n = sig.params.size();
  const char *fname = sig.name.c_str();
  if (static_cast<std::size_t>(nargs) > n) {
    raise_format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", fname, n,
                 n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject *key = PyTuple_GET_ITEM(kwnames, k);
      std::size_t i = 0;
      for (; i < n; ++i)
        if (key == sig.param_names[i]) break;
      if (i == n) {
        for (i = 0; i < n; ++i) {
          const int eq = PyObject_RichCompareBool(key, sig.param_names[i], Py_EQ);
          check(eq >= 0);
          if (eq) break;
        }
      }
      if (i == n) raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
      if (out[i]) raise_format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, sig.params[i].name);
      out[i] = args[nargs + k];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i]) continue;
    const Param &p = sig.params[i];
    if (!p.has_default)
      raise_format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, p.name, i + 1);
    if (p.def.kind == Default::kCaptured) {
      if (!module) raise(PyExc_SystemError, "no module for an import-time default");
      out[i] = module->captured(Name(p.def.captured)).ptr();
    } else {
      out[i] = sig.literal_defaults[i];
    }
  }
}

// The source form of a default, for the text signature.
inline std::string default_text(const Default &d, const Module *module) {
  nb::object value;
  switch (d.kind) {
    case Default::kNone: return "None";
    case Default::kInt: return std::to_string(d.int_value);
    case Default::kStr: value = steal_or_throw(PyUnicode_FromString(d.str_value)); break;
    case Default::kCaptured: value = nb::borrow(module->captured(Name(d.captured))); break;
  }
  nb::object text = steal_or_throw(PyObject_Repr(value.ptr()));
  const char *utf8 = PyUnicode_AsUTF8(text.ptr());
  check(utf8 != nullptr);
  return utf8;
}

inline void prepare(Signature &sig, const char *name, std::initializer_list<Param> params,
                    const char *doc, const Module *module, bool method) {
  if (!sig.name.empty()) return;  // made by an earlier instance of the module
  sig.name = name;
  sig.params.assign(params.begin(), params.end());
  std::string text = sig.name + "(";
  if (!method) text += "$module";
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    const Param &p = sig.params[i];
    sig.param_names.push_back(steal_or_throw(PyUnicode_InternFromString(p.name)).release().ptr());
    nb::object literal;
    switch (p.def.kind) {
      case Default::kNone: literal = nb::none(); break;
      case Default::kInt: literal = py_int(p.def.int_value); break;
      case Default::kStr: literal = steal_or_throw(PyUnicode_FromString(p.def.str_value)); break;
      case Default::kCaptured: break;
    }
    sig.literal_defaults.push_back(p.has_default ? literal.release().ptr() : nullptr);
    if (i || !method) text += ", ";
    text += p.name;
    if (p.has_default) text += "=" + default_text(p.def, module);
  }
  text += ")\n--\n\n";
  text += doc;
  sig.doc = std::move(text);
  sig.def.ml_name = sig.name.c_str();
  sig.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  sig.def.ml_doc = sig.doc.c_str();
}

template <class F>
struct FnTraits;

template <class S, class... A>
struct FnTraits<nb::object (*)(S &, A...)> {
  using State = S;
  static constexpr std::size_t arity = sizeof...(A);
  template <std::size_t... I>
  static nb::object call(nb::object (*f)(S &, A...), S &s, PyObject **argv, std::index_sequence<I...>) {
    return f(s, nb::handle(argv[I])...);
  }
  static nb::object call(nb::object (*f)(S &, A...), S &s, PyObject **argv) {
    return call(f, s, argv, std::index_sequence_for<A...>{});
  }
};

template <auto F>
inline Signature signature_of;

// Entry of a module function: `self` is the module.
template <auto F>
PyObject *function_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  using T = FnTraits<decltype(F)>;
  try {
    auto &state = state_of<typename T::State>(self);
    PyObject *argv[T::arity + 1];
    bind_arguments(signature_of<F>, &state, args, nargs, kwnames, argv);
    return T::call(F, state, argv).release().ptr();
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

// Entry of a method of a C-level type: `self` is the instance, of type T.
template <auto F>
PyObject *type_method_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  using T = FnTraits<decltype(F)>;
  try {
    PyObject *argv[T::arity + 1];
    bind_arguments(signature_of<F>, nullptr, args, nargs, kwnames, argv);
    return T::call(F, *reinterpret_cast<typename T::State *>(self), argv).release().ptr();
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

// The built-in function object of F, bound to the module `m`.
template <auto F>
nb::object function_object(Module &m, const char *name, std::initializer_list<Param> params,
                           const char *doc, bool method) {
  Signature &sig = signature_of<F>;
  prepare(sig, name, params, doc, &m, method);
  sig.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<F>));
  nb::object module_name = steal_or_throw(PyUnicode_FromString(PyModule_GetName(m.module())));
  return steal_or_throw(PyCFunction_NewEx(&sig.def, m.module(), module_name.ptr()));
}

}  // namespace detail

// Defines a module function and binds it under `name`; returns it.
template <auto F>
nb::object def(Module &m, const char *name, std::initializer_list<Param> params, const char *doc) {
  nb::object fn = detail::function_object<F>(m, name, params, doc, false);
  check(PyDict_SetItemString(m.dict(), name, fn.ptr()) == 0);
  return fn;
}

// Makes a method of a plain class (the first parameter is the instance):
// the object to put in the class body under `name`.
template <auto F>
nb::object method(Module &m, const char *name, std::initializer_list<Param> params, const char *doc) {
  nb::object fn = detail::function_object<F>(m, name, params, doc, true);
  return steal_or_throw(PyInstanceMethod_New(fn.ptr()));
}

// The method table entry of a method of a C-level type whose instances are
// of the struct T (F takes `T &` first). Defaults may only be literals.
template <auto F>
PyMethodDef type_method(const char *name, std::initializer_list<Param> params, const char *doc) {
  detail::Signature &sig = detail::signature_of<F>;
  detail::prepare(sig, name, params, doc, nullptr, true);
  sig.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::type_method_entry<F>));
  return sig.def;
}

// A plain class made as a class statement of the module would make it:
// type(name, (object,), body), with __module__ and __qualname__ set first
// and then the body's entries in order. The caller binds it.
inline nb::object new_class(Module &m, const char *name,
                            std::initializer_list<std::pair<const char *, nb::object>> body) {
  nb::object ns = steal_or_throw(PyDict_New());
  nb::object module_name = steal_or_throw(PyUnicode_FromString(PyModule_GetName(m.module())));
  nb::object class_name = steal_or_throw(PyUnicode_FromString(name));
  check(PyDict_SetItemString(ns.ptr(), "__module__", module_name.ptr()) == 0);
  check(PyDict_SetItemString(ns.ptr(), "__qualname__", class_name.ptr()) == 0);
  for (const auto &[key, value] : body) check(PyDict_SetItemString(ns.ptr(), key, value.ptr()) == 0);
  nb::object bases = steal_or_throw(PyTuple_Pack(1, reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
  return call(nb::handle(reinterpret_cast<PyObject *>(&PyType_Type)), class_name, bases, ns);
}

}  // namespace parlune
