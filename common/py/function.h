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
//   parlune::def<split_chunks>(m, "split_chunks",
//                              {"text", {"max_chars", parlune::captured("MAX_CHUNK_CHARS"_n)}},
//                              "Cuts a paragraph into chunks.");
//
// Every declaration names one parameter for each argument the C++ function
// takes after the module state (for a method of a plain class the first of
// them is the instance, "self"); a list of another length does not compile.
// `{}` declares a function without parameters.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <span>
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

// The parameter list `{}`: a function that takes no argument.
struct NoParams {};

namespace detail {

// What kind of callable a declaration makes: a module function, a method of
// a plain class (its instance is the first declared parameter) or a method
// of a C-level type (its instance is implicit).
enum class Kind { kFunction, kMethod, kTypeMethod };

// What a function entry knows of its function: name, parameters, docstring.
struct Signature {
  std::string name;
  std::vector<Param> params;
  // Kept for the life of the process, never released: a signature is a
  // static, and its destructor runs after the interpreter has finalized.
  std::vector<PyObject *> param_names;  // interned
  std::vector<PyObject *> literal_defaults;
  // The parameters as a text signature shows them, without the instance of
  // a method ("voice_dir, model=None"): a class's own signature.
  std::string after_instance;
  std::string doc;
  PyMethodDef def{};
};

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

// The declared parameter list of F holds N names: one a C++ argument.
template <auto F, std::size_t N>
constexpr void check_params() {
  static_assert(N == FnTraits<decltype(F)>::arity,
                "the parameter list names a different number of parameters than the C++ function takes");
}

// Fills `out` (one slot a parameter) from a vectorcall's arguments, as a
// Python function of the same parameters would bind them. Defaults that
// name a module constant come from `module` (may be null for types).
inline void bind_arguments(const Signature &sig, const Module *module, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames, std::span<PyObject *> out) {
  const std::size_t n = sig.params.size();
  const char *fname = sig.name.c_str();
  if (n != out.size())
    raise_format(PyExc_SystemError, "%s() is declared with %zu parameters, not %zu", fname, n, out.size());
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
    case Default::kStr: value = py_str(d.str_value); break;
    case Default::kCaptured: value = nb::borrow(module->captured(Name(d.captured))); break;
  }
  nb::object text = steal_or_throw(PyObject_Repr(value.ptr()));
  const char *utf8 = PyUnicode_AsUTF8(text.ptr());
  check(utf8 != nullptr);
  return utf8;
}

inline void prepare(Signature &sig, const char *name, std::span<const Param> params, const char *doc,
                    const Module *module, Kind kind) {
  if (!sig.name.empty()) return;  // made by an earlier instance of the module
  sig.name = name;
  sig.params.assign(params.begin(), params.end());
  std::string all;
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    const Param &p = sig.params[i];
    sig.param_names.push_back(steal_or_throw(PyUnicode_InternFromString(p.name)).release().ptr());
    nb::object literal;
    switch (p.def.kind) {
      case Default::kNone: literal = nb::none(); break;
      case Default::kInt: literal = py_int(p.def.int_value); break;
      case Default::kStr: literal = py_str(p.def.str_value); break;
      case Default::kCaptured: break;
    }
    sig.literal_defaults.push_back(p.has_default ? literal.release().ptr() : nullptr);
    std::string text = p.name;
    if (p.has_default) text += "=" + default_text(p.def, module);
    if (i) all += ", ";
    all += text;
    if (kind == Kind::kMethod && i > 0) sig.after_instance += (i > 1 ? ", " : "") + text;
  }
  if (kind == Kind::kTypeMethod) sig.after_instance = all;
  // The text signature names what the runtime binds (the module of a
  // function, the instance of a C-level type's method) with a `$`.
  const char *bound = kind == Kind::kFunction ? "$module" : kind == Kind::kTypeMethod ? "$self" : nullptr;
  if (bound) all = all.empty() ? bound : bound + (", " + all);
  sig.doc = sig.name + "(" + all + ")\n--\n\n" + doc;
  sig.def.ml_name = sig.name.c_str();
  sig.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  sig.def.ml_doc = sig.doc.c_str();
}

template <auto F>
inline Signature signature_of;

// Entry of a module function: `self` is the module.
template <auto F>
PyObject *function_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  using T = FnTraits<decltype(F)>;
  try {
    auto &state = state_of<typename T::State>(self);
    PyObject *argv[T::arity + 1];
    bind_arguments(signature_of<F>, &state, args, nargs, kwnames, std::span(argv, T::arity));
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
    bind_arguments(signature_of<F>, nullptr, args, nargs, kwnames, std::span(argv, T::arity));
    return T::call(F, *reinterpret_cast<typename T::State *>(self), argv).release().ptr();
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

// The built-in function object of F, bound to the module `m`.
template <auto F>
nb::object function_object(Module &m, const char *name, std::span<const Param> params, const char *doc,
                           Kind kind) {
  Signature &sig = signature_of<F>;
  prepare(sig, name, params, doc, &m, kind);
  sig.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<F>));
  const nb::object module_name = py_str(PyModule_GetName(m.module()));
  return steal_or_throw(PyCFunction_NewEx(&sig.def, m.module(), module_name.ptr()));
}

template <auto F>
PyMethodDef type_method_def(const char *name, std::span<const Param> params, const char *doc) {
  Signature &sig = signature_of<F>;
  prepare(sig, name, params, doc, nullptr, Kind::kTypeMethod);
  sig.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&type_method_entry<F>));
  return sig.def;
}

}  // namespace detail

// An entry of a class body: a name and its object. A method made by
// method() also carries its signature, which __init__ lends the class.
struct ClassMember {
  const char *name;
  nb::object value;
  const detail::Signature *signature = nullptr;
};

// Defines a module function and binds it under `name`; returns it.
template <auto F, std::size_t N>
nb::object def(Module &m, const char *name, const Param (&params)[N], const char *doc) {
  detail::check_params<F, N>();
  nb::object fn = detail::function_object<F>(m, name, params, doc, detail::Kind::kFunction);
  check(PyDict_SetItemString(m.dict(), name, fn.ptr()) == 0);
  return fn;
}
template <auto F>
nb::object def(Module &m, const char *name, NoParams, const char *doc) {
  detail::check_params<F, 0>();
  nb::object fn = detail::function_object<F>(m, name, {}, doc, detail::Kind::kFunction);
  check(PyDict_SetItemString(m.dict(), name, fn.ptr()) == 0);
  return fn;
}

// A method of a plain class (the first parameter is the instance): its
// entry in the class body, for new_class().
template <auto F, std::size_t N>
ClassMember method(Module &m, const char *name, const Param (&params)[N], const char *doc) {
  detail::check_params<F, N>();
  nb::object fn = detail::function_object<F>(m, name, params, doc, detail::Kind::kMethod);
  return {name, steal_or_throw(PyInstanceMethod_New(fn.ptr())), &detail::signature_of<F>};
}

// The method table entry of a method of a C-level type whose instances are
// of the struct T (F takes `T &` first). Defaults may only be literals.
template <auto F, std::size_t N>
PyMethodDef type_method(const char *name, const Param (&params)[N], const char *doc) {
  detail::check_params<F, N>();
  return detail::type_method_def<F>(name, params, doc);
}
template <auto F>
PyMethodDef type_method(const char *name, NoParams, const char *doc) {
  detail::check_params<F, 0>();
  return detail::type_method_def<F>(name, {}, doc);
}

// Gives a class made here the signature "(params)" that inspect.signature
// reports for it, while its __doc__ stays None. The runtime reads a class's
// text signature from the head of its internal docstring (tp_doc, owned by
// a heap type and freed with it) and the __doc__ of a heap type from its
// namespace, so the first is set and the second left None.
inline void set_class_signature(nb::handle cls, const std::string &params) {
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  if (!PyType_Check(cls.ptr()) || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE))
    raise(PyExc_SystemError, "a signature is given only to a class made by the module");
  const char *dot = std::strrchr(type->tp_name, '.');
  const std::string doc = std::string(dot ? dot + 1 : type->tp_name) + "(" + params + ")\n--\n\n";
  auto *copy = static_cast<char *>(PyObject_Malloc(doc.size() + 1));
  if (!copy) {
    PyErr_NoMemory();
    throw nb::python_error();
  }
  std::memcpy(copy, doc.c_str(), doc.size() + 1);
  PyObject_Free(const_cast<char *>(type->tp_doc));
  type->tp_doc = copy;
  setattr(cls, "__doc__"_n, nb::none());
}

// A plain class made as a class statement of the module would make it:
// type(name, (object,), body), with __module__ and __qualname__ set first
// and then the body's entries in order. The class has no docstring; its
// signature is that of its __init__. The caller binds it.
inline nb::object new_class(Module &m, const char *name, std::initializer_list<ClassMember> body) {
  nb::object ns = steal_or_throw(PyDict_New());
  const nb::object class_name = py_str(name);
  set_item(ns, "__module__"_n, py_str(PyModule_GetName(m.module())));
  set_item(ns, "__qualname__"_n, class_name);
  const detail::Signature *init = nullptr;
  for (const ClassMember &member : body) {
    check(PyDict_SetItemString(ns.ptr(), member.name, member.value.ptr()) == 0);
    if (member.signature && std::strcmp(member.name, "__init__") == 0) init = member.signature;
  }
  const nb::object bases = steal_or_throw(PyTuple_Pack(1, reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
  nb::object cls = call(nb::handle(reinterpret_cast<PyObject *>(&PyType_Type)), class_name, bases, ns);
  if (init) set_class_signature(cls, init->after_instance);
  return cls;
}

}  // namespace parlune
