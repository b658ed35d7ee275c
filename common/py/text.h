// Bridging between Python str objects and the code-point text of the cores.
//
// Text is handled as code points, never as UTF-8, so any str goes through,
// lone surrogates included. Character classes come from the running
// interpreter's own Unicode database, so they match what str methods and the
// `re` module of that interpreter say.
#pragma once

#include <nanobind/nanobind.h>

#include <span>
#include <string>
#include <string_view>

namespace parlune {

namespace nb = nanobind;

// Character classes of the host runtime (the traits type the text cores are
// written against).
struct PyUnicodeDb {
  // str.isspace(), and the \s class of re for str patterns.
  static bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(c); }
  // str.isalpha(): general categories Lu, Ll, Lt, Lm, Lo.
  static bool is_alpha(char32_t c) { return Py_UNICODE_ISALPHA(c); }
  // str.isdigit(): numeric type Decimal or Digit.
  static bool is_digit(char32_t c) { return Py_UNICODE_ISDIGIT(c); }
  // str.isalnum().
  static bool is_alnum(char32_t c) { return Py_UNICODE_ISALNUM(c); }
  // The \w class of re for str patterns.
  static bool is_word(char32_t c) { return c == U'_' || Py_UNICODE_ISALNUM(c); }
  // Unicode Lowercase / Uppercase properties and title case (category Lt).
  static bool is_lower(char32_t c) { return Py_UNICODE_ISLOWER(c); }
  static bool is_upper(char32_t c) { return Py_UNICODE_ISUPPER(c); }
  static bool is_title(char32_t c) { return Py_UNICODE_ISTITLE(c); }
};

// Makes sure a str has its canonical storage: before 3.12 a str made
// through the legacy API may not have it yet.
inline void ensure_ready(PyObject *s) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(s) < 0) throw nb::python_error();
#else
  (void)s;
#endif
}

// The storage kind of a str whose code units are CharT.
template <class CharT>
constexpr int unicode_kind() {
  if constexpr (sizeof(CharT) == 1) return PyUnicode_1BYTE_KIND;
  else if constexpr (sizeof(CharT) == 2) return PyUnicode_2BYTE_KIND;
  else return PyUnicode_4BYTE_KIND;
}

// Calls f with the code units of a str, in place, as a span of its own
// storage type (Py_UCS1, Py_UCS2 or Py_UCS4). The caller checks that `s` is
// a str.
template <class F>
decltype(auto) visit_str(PyObject *s, F &&f) {
  ensure_ready(s);
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      return f(std::span<const Py_UCS1>(PyUnicode_1BYTE_DATA(s), n));
    case PyUnicode_2BYTE_KIND:
      return f(std::span<const Py_UCS2>(PyUnicode_2BYTE_DATA(s), n));
    default:
      return f(std::span<const Py_UCS4>(PyUnicode_4BYTE_DATA(s), n));
  }
}

// A new str holding the given code units.
template <class CharT>
nb::object make_str(std::span<const CharT> units) {
  PyObject *s = PyUnicode_FromKindAndData(unicode_kind<CharT>(), units.data(),
                                          static_cast<Py_ssize_t>(units.size()));
  if (!s) throw nb::python_error();
  return nb::steal(s);
}

// Copies the code points of a str. The caller checks that `s` is a str.
inline std::u32string read_str(PyObject *s) {
  ensure_ready(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  std::u32string out(static_cast<size_t>(n), U'\0');
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  switch (kind) {
    case PyUnicode_1BYTE_KIND: {
      auto p = static_cast<const Py_UCS1 *>(data);
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
      break;
    }
    case PyUnicode_2BYTE_KIND: {
      auto p = static_cast<const Py_UCS2 *>(data);
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
      break;
    }
    default: {
      auto p = static_cast<const Py_UCS4 *>(data);
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
      break;
    }
  }
  return out;
}

// A new str holding the given code points.
inline nb::str make_str(std::u32string_view text) {
  PyObject *s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                          static_cast<Py_ssize_t>(text.size()));
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

}  // namespace parlune
